// The products: tiles of the kernels spread over the pool, by output panels and row chunks.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "src/model/tensor/convert.hpp"
#include "src/model/tensor/intrinsics.hpp"
#include "src/model/tensor/kernels.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/text.hpp"

namespace qv::tensor {

namespace {

using kernels::kPanel;
using kernels::kQRows;
using kernels::kRows;

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// A product spreads over one thread for every this many multiply-adds (about 10 µs of a
// core's work), and no more: below that, waking a thread costs more than it takes off.
constexpr std::size_t kWorkAThread = std::size_t{1} << 20;

std::size_t threads_for(const Pool& pool, std::size_t multiply_adds) {
  return std::clamp<std::size_t>(multiply_adds / kWorkAThread, 1, pool.size());
}

// Calls f(s0, s1, last) for [0, total) a stretch at a time (once, empty, when total is 0).
template <class F>
void each_stretch(std::size_t total, std::size_t stretch, F f) {
  for (std::size_t s0 = 0;; s0 += stretch) {
    const std::size_t s1 = std::min(total, s0 + stretch);
    f(s0, s1, s1 == total);
    if (s1 == total) return;
  }
}

// Rows per task: all of them, unless there are too few output groups to keep the pool busy.
std::size_t row_chunk(std::size_t m, std::size_t groups, std::size_t threads, std::size_t step) {
  const std::size_t want = 4 * threads;
  if (groups >= want || m <= step) return std::max<std::size_t>(m, 1);
  const std::size_t pieces = std::min(ceil_div(want, groups), ceil_div(m, step));
  return ceil_div(ceil_div(m, pieces), step) * step;
}

// The AVX-512 form of panel_rows: two panels at a time, and k taken a stretch at a time, so a
// stretch of the task's panels stays in the nearest cache while every tile of rows meets it;
// each tile's results carry from one stretch to the next, so every result is still one chain
// of fused multiply-adds in the order of k.
void panel_rows_avx512(const Tensor& a, std::size_t r0, std::size_t r1, const float* panels, std::size_t count,
                       std::size_t k, std::size_t j0, Tensor& c) {
  constexpr std::size_t kStretch = 128;
  constexpr std::size_t kTile = kernels::kWideRows * 2 * kPanel;
  const std::size_t n = c.dim(1);
  const std::size_t tiles = ceil_div(r1 - r0, kernels::kWideRows), groups = ceil_div(count, 2);
  thread_local std::vector<float> carried;
  carried.resize(tiles * groups * kTile);
  const float* rows[kernels::kWideRows];
  each_stretch(k, kStretch, [&](std::size_t k0, std::size_t k1, bool last) {
    for (std::size_t t = 0; t < tiles; ++t) {
      const std::size_t i = r0 + t * kernels::kWideRows;
      const std::size_t mr = std::min(kernels::kWideRows, r1 - i);
      for (std::size_t r = 0; r < mr; ++r) rows[r] = a.row(i + r);
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t np = std::min<std::size_t>(2, count - 2 * g);
        float* out = carried.data() + (t * groups + g) * kTile;
        const std::size_t jp = j0 + 2 * g * kPanel;
        const std::size_t width = std::min(np * kPanel, n - jp);
        // The last stretch of a tile of whole panels goes straight to the result.
        float* to = last && width == np * kPanel ? c.data() + i * n + jp : nullptr;
        kernels::f32_tile_avx512(rows, mr, panels + 2 * g * k * kPanel, np, k, k0, k1, out, to, n);
        if (!last || to != nullptr) continue;
        for (std::size_t r = 0; r < mr; ++r) {
          std::memcpy(c.data() + (i + r) * n + jp, out + r * np * kPanel, width * sizeof(float));
        }
      }
    }
  });
}

// Runs the f32 tiles of rows [r0, r1) of `a` against `count` packed panels (each k × kPanel,
// one after the other) for the outputs from j0 on; each group of rows meets every panel while
// it is still in the nearest cache.
void panel_rows(const Tensor& a, std::size_t r0, std::size_t r1, const float* panels, std::size_t count,
                std::size_t k, std::size_t j0, Tensor& c) {
  if (kernels::use_avx512()) return panel_rows_avx512(a, r0, r1, panels, count, k, j0, c);
  const bool avx2 = kernels::use_avx2();
  const std::size_t n = c.dim(1);
  float out[kRows * kPanel];
  const float* rows[kRows];
  for (std::size_t i = r0; i < r1; i += kRows) {
    const std::size_t mr = std::min(kRows, r1 - i);
    for (std::size_t t = 0; t < mr; ++t) rows[t] = a.row(i + t);
    for (std::size_t p = 0; p < count; ++p) {
      const float* panel = panels + p * k * kPanel;
      if (avx2) {
        kernels::f32_tile_avx2(rows, mr, panel, k, out);
      } else {
        kernels::f32_tile_scalar(rows, mr, panel, k, out);
      }
      const std::size_t jp = j0 + p * kPanel;
      const std::size_t width = std::min(kPanel, n - jp);
      for (std::size_t t = 0; t < mr; ++t) {
        std::memcpy(c.data() + (i + t) * n + jp, out + t * kPanel, width * sizeof(float));
      }
    }
  }
}

// The product of `a` with n rows of length k, each given by `fill(j, dst)` writing row j's k
// floats.
template <class Fill>
void panel_product(Pool& pool, const Tensor& a, std::size_t n, std::size_t k, Fill fill, Tensor& c) {
  const std::size_t m = a.dim(0);
  if (m == 0 || n == 0) return;
  const std::size_t panels = ceil_div(n, kPanel);
  // Several panels a task when there are plenty, so rows are reused from the nearest cache.
  const std::size_t per_task = panels >= 64 * pool.size() ? 4 : 1;
  const std::size_t groups = ceil_div(panels, per_task);
  const bool avx512 = kernels::use_avx512();
  const std::size_t threads = threads_for(pool, m * n * k);
  const std::size_t chunk = row_chunk(m, groups, threads, avx512 ? kernels::kWideRows : kRows);
  const std::size_t chunks = ceil_div(m, chunk);
  pool.parallel_for(groups * chunks, [&](std::size_t task) {
    const std::size_t p0 = (task / chunks) * per_task;
    const std::size_t count = std::min(per_task, panels - p0);
    const std::size_t r0 = (task % chunks) * chunk;
    thread_local std::vector<float> packed, scratch;
    packed.resize(count * k * kPanel);
    scratch.resize(kPanel * k);
    const float* src[kPanel];
    for (std::size_t p = 0; p < count; ++p) {
      float* panel = packed.data() + p * k * kPanel;
      const std::size_t j0 = (p0 + p) * kPanel;
      const std::size_t width = std::min(kPanel, n - j0);
      for (std::size_t jj = 0; jj < width; ++jj) src[jj] = fill(j0 + jj, scratch.data() + jj * k);
      if (avx512) {
        kernels::f32_pack_avx512(src, width, k, panel);
        continue;
      }
      // Written in order, read from the panel's rows side by side; past the last output, zeros.
      for (std::size_t kk = 0; kk < k; ++kk) {
        float* dst = panel + kk * kPanel;
        for (std::size_t jj = 0; jj < width; ++jj) dst[jj] = src[jj][kk];
        for (std::size_t jj = width; jj < kPanel; ++jj) dst[jj] = 0.0f;
      }
    }
    panel_rows(a, r0, std::min(m, r0 + chunk), packed.data(), count, k, p0 * kPanel, c);
  }, threads);
}

template <class Fill>
Tensor panel_product(Pool& pool, const Tensor& a, std::size_t n, std::size_t k, Fill fill) {
  Tensor c = Tensor::uninitialized({a.dim(0), n});
  panel_product(pool, a, n, k, fill, c);
  return c;
}

Result<void> check_matrix(const Tensor& t, std::string_view op, std::string_view what) {
  if (t.rank() != 2) return fail(fmt("{}: {} must be a matrix, not {}", op, what, shape_text(t.shape())));
  return {};
}

// The AVX-512 form of a task: outputs [j0, j1) taken in pairs, each pair packed once, then every
// tile of rows [r0, r1) against two pairs at a time. An odd last output is paired with itself.
// The blocks are taken a stretch at a time, each stretch's packed rows staying in the nearest
// cache while every tile of rows meets them; the lanes carry each result's sums from one
// stretch to the next, so the order of the additions is that of one pass.
void q8_task_avx512(const kernels::QuantRow* rows, std::size_t r0, std::size_t r1, const StoredTensor& w,
                    std::size_t j0, std::size_t j1, Tensor& c) {
  constexpr std::size_t kStretch = 32;  // blocks
  constexpr std::size_t kTileLanes = kernels::kWideQRows * 16;
  const std::size_t k = w.cols(), n = c.dim(1), blocks = k / 32, pairs = ceil_div(j1 - j0, 2);
  const std::size_t bytes = kernels::q8_pair_bytes(k);
  const std::size_t tiles = ceil_div(r1 - r0, kernels::kWideQRows);
  thread_local std::vector<std::byte> buffer;
  thread_local std::vector<float> lanes;
  buffer.resize(pairs * bytes + 64);
  lanes.assign(tiles * pairs * kTileLanes, 0.0f);
  std::byte* packed = buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
  for (std::size_t p = 0; p < pairs; ++p) {
    const std::size_t ja = j0 + 2 * p, jb = std::min(ja + 1, j1 - 1);
    kernels::q8_pack_pair_avx512(reinterpret_cast<const std::uint8_t*>(w.row(ja)),
                                 reinterpret_cast<const std::uint8_t*>(w.row(jb)), k, packed + p * bytes);
  }
  float out[kernels::kWideQRows * 4];
  each_stretch(blocks, kStretch, [&](std::size_t b0, std::size_t b1, bool last) {
    for (std::size_t t = 0; t < tiles; ++t) {
      const std::size_t i = r0 + t * kernels::kWideQRows;
      const std::size_t mr = std::min(kernels::kWideQRows, r1 - i);
      for (std::size_t p = 0; p < pairs; p += 2) {
        const std::size_t np = std::min<std::size_t>(2, pairs - p);
        float* carried = lanes.data() + (t * pairs + p) * kTileLanes;
        kernels::q8_tile_avx512(rows + i, mr, packed + p * bytes, np, k, b0, b1, carried, last ? out : nullptr);
        if (!last) continue;
        const std::size_t jp = j0 + 2 * p, width = std::min(2 * np, j1 - jp);
        for (std::size_t r = 0; r < mr; ++r) {
          std::memcpy(c.data() + (i + r) * n + jp, out + r * 2 * np, width * sizeof(float));
        }
      }
    }
  });
}

// A task of the AVX2, VNNI and scalar forms: outputs [j0, j1) one at a time, each against every
// tile of rows [r0, r1).
void q8_task(const kernels::QuantRow* rows, std::size_t r0, std::size_t r1, const StoredTensor& w, std::size_t j0,
             std::size_t j1, Tensor& c) {
  const std::size_t k = w.cols(), n = c.dim(1), blocks = k / 32;
  const bool avx2 = kernels::use_avx2();
  const bool vnni = kernels::use_vnni();
  thread_local std::vector<float> dw;
  thread_local std::vector<std::int32_t> bias;
  dw.resize(blocks);
  bias.resize(blocks * 8);
  float out[kQRows];
  for (std::size_t j = j0; j < j1; ++j) {
    const auto* wr = reinterpret_cast<const std::uint8_t*>(w.row(j));
    for (std::size_t b = 0; b < blocks; ++b) dw[b] = f16_to_f32(load_u16(w.row(j) + b * 34));
    if (vnni) kernels::q8_lane_bias_vnni(wr, k, bias.data());
    for (std::size_t i = r0; i < r1; i += kQRows) {
      const std::size_t mr = std::min(kQRows, r1 - i);
      if (vnni) {
        kernels::q8_tile_vnni(rows + i, mr, wr, dw.data(), bias.data(), k, out);
      } else if (avx2) {
        kernels::q8_tile_avx2(rows + i, mr, wr, dw.data(), k, out);
      } else {
        kernels::q8_tile_scalar(rows + i, mr, wr, dw.data(), k, out);
      }
      for (std::size_t t = 0; t < mr; ++t) c.data()[(i + t) * n + j] = out[t];
    }
  }
}

// The products of x with several Q8_0 matrices of its width, in one call on the pool: the first
// tasks quantize the rows of x (a few to a task, once for all the matrices), the others multiply
// a group of outputs of one matrix with a chunk of rows. Tasks are handed out in index order, so
// when a product task starts every quantizing task has been taken, and it only has to wait for
// them to end.
std::vector<Tensor> q8_products(Pool& pool, const Tensor& x, std::span<const StoredTensor* const> ws) {
  constexpr std::size_t kRowsATask = 4;
  constexpr std::size_t kGroup = 8;  // outputs per task
  const std::size_t m = x.dim(0), k = x.dim(1), blocks = k / 32;
  std::vector<Tensor> cs;
  cs.reserve(ws.size());
  std::size_t outputs = 0, groups = 0;
  for (const StoredTensor* w : ws) {
    cs.push_back(Tensor::uninitialized({m, w->rows()}));
    outputs += w->rows();
    groups += ceil_div(w->rows(), kGroup);
  }
  if (m == 0 || outputs == 0) return cs;
  const std::size_t threads = threads_for(pool, m * k * outputs);
  // Left uninitialized: every byte is written by the quantization.
  const std::unique_ptr<std::int8_t[]> q(new std::int8_t[m * k]);
  const std::unique_ptr<std::uint8_t[]> u(new std::uint8_t[m * k]);  // q + 128
  const std::unique_ptr<float[]> d(new float[m * blocks]);
  std::vector<kernels::QuantRow> rows(m);
  for (std::size_t i = 0; i < m; ++i) rows[i] = {q.get() + i * k, u.get() + i * k, d.get() + i * blocks};
  const std::size_t quantizing = ceil_div(m, kRowsATask);
  const std::size_t chunk = row_chunk(m, groups, threads, kQRows);
  const std::size_t chunks = ceil_div(m, chunk);
  std::vector<std::size_t> first;  // the first task of each matrix, then the end
  first.push_back(quantizing);
  for (const StoredTensor* w : ws) first.push_back(first.back() + ceil_div(w->rows(), kGroup) * chunks);
  const bool avx2 = kernels::use_avx2();
  const bool avx512 = kernels::use_avx512();
  std::atomic<std::size_t> quantized{0};
  pool.parallel_for(
      first.back(),
      [&](std::size_t task) {
        if (task < quantizing) {
          for (std::size_t i = task * kRowsATask; i < std::min(m, (task + 1) * kRowsATask); ++i) {
            if (avx2) {
              kernels::quantize_row_avx2(x.row(i), k, q.get() + i * k, u.get() + i * k, d.get() + i * blocks);
            } else {
              kernels::quantize_row_scalar(x.row(i), k, q.get() + i * k, u.get() + i * k, d.get() + i * blocks);
            }
          }
          quantized.fetch_add(1, std::memory_order_release);
          return;
        }
        for (unsigned spins = 1; quantized.load(std::memory_order_acquire) != quantizing; ++spins) {
          _mm_pause();
          if (spins % 1024 == 0) sched_yield();
        }
        const std::size_t part = std::upper_bound(first.begin(), first.end(), task) - first.begin() - 1;
        const StoredTensor& w = *ws[part];
        const std::size_t local = task - first[part];
        const std::size_t j0 = (local / chunks) * kGroup, j1 = std::min(w.rows(), j0 + kGroup);
        const std::size_t r0 = (local % chunks) * chunk, r1 = std::min(m, r0 + chunk);
        if (avx512) return q8_task_avx512(rows.data(), r0, r1, w, j0, j1, cs[part]);
        q8_task(rows.data(), r0, r1, w, j0, j1, cs[part]);
      },
      threads);
  return cs;
}

Result<void> check_stored(const Tensor& x, const StoredTensor& w) {
  if (w.shape().size() != 2) {
    return fail(fmt("matmul_stored: the stored matrix must be a matrix, not {}", shape_text(w.shape())));
  }
  if (x.dim(1) != w.cols()) {
    return fail(fmt("matmul_stored: {} times the transpose of {}: the inner sizes differ", shape_text(x.shape()),
                    shape_text(w.shape())));
  }
  return {};
}

}  // namespace

Result<void> matmul_t_into(Pool& pool, const Tensor& a, const Tensor& b, Tensor& out) {
  if (auto r = check_matrix(a, "matmul_t", "a"); !r) return r;
  if (auto r = check_matrix(b, "matmul_t", "b"); !r) return r;
  if (a.dim(1) != b.dim(1)) {
    return fail(fmt("matmul_t: {} times the transpose of {}: the inner sizes differ", shape_text(a.shape()),
                    shape_text(b.shape())));
  }
  if (out.shape() != Shape{a.dim(0), b.dim(0)}) out = Tensor::uninitialized({a.dim(0), b.dim(0)});
  panel_product(pool, a, b.dim(0), a.dim(1), [&](std::size_t j, float*) { return b.row(j); }, out);
  return {};
}

Result<Tensor> matmul_t(Pool& pool, const Tensor& a, const Tensor& b) {
  Tensor out;
  if (auto r = matmul_t_into(pool, a, b, out); !r) return std::unexpected(r.error());
  return out;
}

Result<Tensor> matmul(Pool& pool, const Tensor& a, const Tensor& b) {
  if (auto r = check_matrix(a, "matmul", "a"); !r) return std::unexpected(r.error());
  if (auto r = check_matrix(b, "matmul", "b"); !r) return std::unexpected(r.error());
  if (a.dim(1) != b.dim(0)) {
    return fail(fmt("matmul: {} times {}: the inner sizes differ", shape_text(a.shape()), shape_text(b.shape())));
  }
  const std::size_t k = b.dim(0), n = b.dim(1);
  return panel_product(pool, a, n, k, [&](std::size_t j, float* dst) {
    for (std::size_t kk = 0; kk < k; ++kk) dst[kk] = b.data()[kk * n + j];
    return static_cast<const float*>(dst);
  });
}

Result<Tensor> matmul_stored(Pool& pool, const Tensor& x, const StoredTensor& w) {
  if (auto r = check_matrix(x, "matmul_stored", "x"); !r) return std::unexpected(r.error());
  if (auto r = check_stored(x, w); !r) return std::unexpected(r.error());
  if (w.type() == DType::Q8_0) {
    const StoredTensor* one[] = {&w};
    return std::move(q8_products(pool, x, one).front());
  }
  const std::size_t k = w.cols();
  return panel_product(pool, x, w.rows(), k, [&](std::size_t j, float* dst) {
    dequantize_row(w.type(), w.row(j), dst, k);
    return static_cast<const float*>(dst);
  });
}

Result<std::vector<Tensor>> matmul_stored_each(Pool& pool, const Tensor& x, std::span<const StoredTensor* const> ws) {
  if (auto r = check_matrix(x, "matmul_stored", "x"); !r) return std::unexpected(r.error());
  bool q8 = true;
  for (const StoredTensor* w : ws) {
    if (auto r = check_stored(x, *w); !r) return std::unexpected(r.error());
    q8 = q8 && w->type() == DType::Q8_0;
  }
  if (q8) return q8_products(pool, x, ws);
  std::vector<Tensor> out;
  for (const StoredTensor* w : ws) {
    auto y = matmul_stored(pool, x, *w);
    if (!y) return std::unexpected(std::move(y.error()));
    out.push_back(std::move(*y));
  }
  return out;
}

}  // namespace qv::tensor
