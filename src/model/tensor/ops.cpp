// The element-wise operations, the row gather and the rotary tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/text.hpp"

namespace qv::tensor {

namespace {

// A scalar counts as a row of one value, which keeps shape().back() from being read on an empty
// shape.
std::size_t last(const Tensor& t) { return t.rank() == 0 ? 1 : t.shape().back(); }

// b equal in shape to a, or one row of a's last axis.
Result<void> check_broadcast(const Tensor& a, const Tensor& b, std::string_view op) {
  // Just b is ever repeated, so the order of the operands matters. For a of [2, 3], b may be [2,
  // 3], [3] or [1, 3]; a column of [2, 1] is refused.
  if (a.shape() == b.shape()) return {};
  if (b.size() == last(a) && a.rank() > 0 && (b.rank() == 1 || (b.rank() == 2 && b.dim(0) == 1))) return {};
  return fail(fmt("{}: shapes {} and {} do not match", op, shape_text(a.shape()), shape_text(b.shape())));
}

template <class F>
Result<Tensor> binary(const Tensor& a, const Tensor& b, std::string_view op, F f) {
  if (auto r = check_broadcast(a, b, op); !r) return std::unexpected(r.error());
  Tensor out(a.shape());
  const std::size_t n = a.size(), period = b.size();
  // A row b is reused by the remainder: with a of [2, 3] and b of [3], value 4 of a meets b[1].
  // When a is empty the loop does not run, so no remainder by zero is taken.
  for (std::size_t i = 0; i < n; ++i) out.data()[i] = f(a.data()[i], b.data()[period == n ? i : i % period]);
  return out;
}

}  // namespace

Result<Tensor> gather_rows(const Tensor& table, std::span<const std::uint32_t> ids) {
  if (table.rank() != 2) return fail(fmt("gather_rows: the table must be a matrix, not {}", shape_text(table.shape())));
  const std::size_t d = table.dim(1);
  // The storage can start uninitialized because a successful return comes after every row has been
  // copied; a bad id returns the error and drops the partly filled tensor. Ids may repeat and come
  // in any order.
  Tensor out = Tensor::uninitialized({ids.size(), d});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= table.dim(0)) {
      return fail(fmt("gather_rows: id {} is past the {} rows of the table", ids[i], table.dim(0)));
    }
    std::memcpy(out.row(i), table.row(ids[i]), d * sizeof(float));
  }
  return out;
}

Result<Tensor> rms_norm(const Tensor& x, const Tensor& w, float eps) {
  const std::size_t d = last(x);
  if (x.rank() == 0 || w.size() != d || w.rank() != 1) {
    return fail(fmt("rms_norm: weights {} do not fit rows of {}", shape_text(w.shape()), shape_text(x.shape())));
  }
  Tensor out(x.shape());
  // Rows without values leave here, before the row count divides by d.
  if (d == 0) return out;
  for (std::size_t r = 0; r < x.size() / d; ++r) {
    const float* in = x.data() + r * d;
    float* o = out.data() + r * d;
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += in[i] * in[i];
    // eps is added inside the root, so with a positive eps a row of zeros does not divide by zero.
    // For the row 3, 4 and eps 0 the mean square is 12.5 and the scale about 0.283, giving about
    // 0.849 and 1.131 before the weights.
    const float scale = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
    for (std::size_t i = 0; i < d; ++i) o[i] = in[i] * scale * w.data()[i];
  }
  return out;
}

Result<Tensor> softmax(const Tensor& x) {
  if (x.rank() == 0) return fail("softmax: a scalar has no axis");
  const std::size_t d = last(x);
  Tensor out(x.shape());
  if (d == 0) return out;
  for (std::size_t r = 0; r < x.size() / d; ++r) {
    const float* in = x.data() + r * d;
    float* o = out.data() + r * d;
    float mx = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < d; ++i) mx = std::max(mx, in[i]);
    // This row is left as the tensor was made, which is why out is not created uninitialized here.
    // Going on would subtract infinity from infinity and give NaN.
    if (mx == -std::numeric_limits<float>::infinity()) continue;  // every entry masked: zeros
    float sum = 0.0f;
    // Subtracting the maximum leaves the quotients unchanged but makes the largest exponential
    // exp(0) = 1, so large inputs do not overflow: 1000, 1000 gives 0.5 each.
    for (std::size_t i = 0; i < d; ++i) sum += (o[i] = std::exp(in[i] - mx));
    for (std::size_t i = 0; i < d; ++i) o[i] /= sum;
  }
  return out;
}

Tensor silu(const Tensor& x) {
  Tensor out(x.shape());
  // For a strongly negative x the exponential overflows to infinity and the quotient becomes a
  // negative zero, the limit of the function, not NaN.
  for (std::size_t i = 0; i < x.size(); ++i) out.data()[i] = x.data()[i] / (1.0f + std::exp(-x.data()[i]));
  return out;
}

Result<Tensor> silu_mul(Pool& pool, const Tensor& g, const Tensor& u) {
  if (g.shape() != u.shape()) {
    return fail(fmt("silu_mul: shapes {} and {} do not match", shape_text(g.shape()), shape_text(u.shape())));
  }
  // Each value is silu's, then mul's, rounded as those two give it; a stretch of values a task.
  constexpr std::size_t kStretch = 1 << 13;
  Tensor out = Tensor::uninitialized(g.shape());
  const std::size_t n = g.size();
  // The task count is rounded up: 10000 values make two tasks, 0 to 8191 and 8192 to 9999, and the
  // min ends the last one. The stretches do not overlap, so the tasks write to out without a lock;
  // an empty tensor makes no tasks.
  pool.parallel_for((n + kStretch - 1) / kStretch, [&](std::size_t task) {
    for (std::size_t i = task * kStretch; i < std::min(n, (task + 1) * kStretch); ++i) {
      const float s = g.data()[i] / (1.0f + std::exp(-g.data()[i]));
      out.data()[i] = s * u.data()[i];
    }
  });
  return out;
}

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  return binary(a, b, "add", [](float u, float v) { return u + v; });
}

Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  return binary(a, b, "mul", [](float u, float v) { return u * v; });
}

Result<Tensor> swap_axes01(const Tensor& x) {
  if (x.rank() != 3) return fail(fmt("swap_axes01: {} is not three-dimensional", shape_text(x.shape())));
  const std::size_t a = x.dim(0), b = x.dim(1), c = x.dim(2);
  Tensor out = Tensor::uninitialized({b, a, c});
  for (std::size_t i = 0; i < a; ++i) {
    // Runs of c values move whole. For [2, 3, 4], the run at (0, 2) goes from offset 8 to offset
    // (2 * 2 + 0) * 4 = 16, its place in [3, 2, 4].
    for (std::size_t j = 0; j < b; ++j) std::copy_n(x.data() + (i * b + j) * c, c, out.data() + (j * a + i) * c);
  }
  return out;
}

Result<Tensor> narrow0(const Tensor& x, std::size_t start, std::size_t count) {
  // The order of the tests matters: start is known to be within the axis before it is subtracted,
  // and the subtraction avoids a sum start + count that could wrap around. A count of 0 is
  // accepted, also at the very end.
  if (x.rank() == 0 || start > x.dim(0) || count > x.dim(0) - start) {
    return fail(fmt("narrow0: entries {} + {} of {}", start, count, shape_text(x.shape())));
  }
  Shape shape = x.shape();
  shape[0] = count;
  // The stride is the number of values in one entry of the first axis. For [5, 2] with start 1 and
  // count 3 it is 2, so six values are copied from offset 2.
  const std::size_t stride = x.dim(0) == 0 ? 0 : x.size() / x.dim(0);
  Tensor out = Tensor::uninitialized(shape);
  std::copy_n(x.data() + start * stride, count * stride, out.data());
  return out;
}

Result<Tensor> concat0(std::span<const Tensor> parts) {
  if (parts.empty()) return fail("concat0: nothing to join");
  Shape shape = parts.front().shape();
  if (shape.empty()) return fail("concat0: a scalar has no first axis");
  shape[0] = 0;
  // All parts are checked and their first axes summed before anything is allocated; [2, 4] and [3,
  // 4] give [5, 4]. The later axes must agree, since the copy below simply lays the parts end to
  // end.
  for (const Tensor& t : parts) {
    if (t.rank() != shape.size() || !std::equal(t.shape().begin() + 1, t.shape().end(), shape.begin() + 1)) {
      return fail(fmt("concat0: shapes {} and {} do not join", shape_text(parts.front().shape()), shape_text(t.shape())));
    }
    shape[0] += t.dim(0);
  }
  Tensor out = Tensor::uninitialized(shape);
  float* o = out.data();
  for (const Tensor& t : parts) o = std::copy_n(t.data(), t.size(), o);
  return out;
}

Tensor scale(const Tensor& x, float s) {
  Tensor out = Tensor::uninitialized(x.shape());
  for (std::size_t i = 0; i < x.size(); ++i) out.data()[i] = x.data()[i] * s;
  return out;
}

Result<Tensor> masked_fill(const Tensor& x, std::span<const std::uint8_t> mask, float value) {
  // The last two axes must be equal, and the mask covers one such square.
  if (x.rank() < 2 || x.shape().back() != x.shape()[x.rank() - 2] || mask.size() != x.shape().back() * x.shape().back()) {
    return fail(fmt("masked_fill: a mask of {} values does not fit {}", mask.size(), shape_text(x.shape())));
  }
  Tensor out = Tensor::uninitialized(x.shape());
  // The one mask serves each square of the leading axes: for x of [2, 3, 3], value 13 uses
  // mask[4], the middle of the second square. A nonzero mask entry marks a value to replace.
  for (std::size_t i = 0; i < x.size(); ++i) out.data()[i] = mask[i % mask.size()] != 0 ? value : x.data()[i];
  return out;
}

Result<Tensor> rope(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.rank() < 2) return fail(fmt("rope: {} has no positions and head axis", shape_text(x.shape())));
  const std::size_t head_dim = x.shape().back();
  const std::size_t positions = x.shape()[x.rank() - 2];
  const std::size_t half = head_dim / 2;
  if (head_dim % 2 != 0) return fail(fmt("rope: head size {} is odd", head_dim));
  // The tables may be wider than half a head, in which case the first half columns are used, but
  // not narrower.
  if (cos.rank() != 2 || cos.shape() != sin.shape() || cos.dim(1) < half) {
    return fail(fmt("rope: tables {} and {} do not fit heads of {}", shape_text(cos.shape()), shape_text(sin.shape()),
                    head_dim));
  }
  if (positions > cos.dim(0)) {
    return fail(fmt("rope: {} positions, past the {} rows of the rotary tables", positions, cos.dim(0)));
  }
  Tensor out(x.shape());
  if (head_dim == 0) return out;
  for (std::size_t v = 0; v < x.size() / head_dim; ++v) {
    // The position axis is next to last, so positions start over for each entry of the axes before
    // it: for x of [2, 3, 4], vector 4 is position 1 of the second entry.
    const std::size_t p = v % positions;
    const float* in = x.data() + v * head_dim;
    float* o = out.data() + v * head_dim;
    const float* c = cos.row(p);
    const float* s = sin.row(p);
    for (std::size_t j = 0; j < half; ++j) {
      // Value j turns together with value j + half, not with its neighbour: a head of 4 pairs 0
      // with 2 and 1 with 3. Cosine 0 and sine 1 take the pair (1, 0) to (0, 1). Both lines need
      // the old values, which stay intact because out is a separate tensor.
      o[j] = in[j] * c[j] - in[j + half] * s[j];
      o[j + half] = in[j] * s[j] + in[j + half] * c[j];
    }
  }
  return out;
}

std::pair<Tensor, Tensor> rotary_tables(std::size_t context, std::size_t head_dim, float theta) {
  const std::size_t half = (head_dim + 1) / 2;
  std::vector<float> inv(half);
  for (std::size_t k = 0; k < half; ++k) {
    // The frequencies fall from 1: theta 10000 and a head of 4 give 1 and 0.01, so position 3 has
    // the angles 3 and 0.03. Row 0 has cosine 1 and sine 0 throughout, and rope leaves position 0
    // unturned.
    inv[k] = 1.0f / std::pow(theta, static_cast<float>(2 * k) / static_cast<float>(head_dim));
  }
  Tensor cos({context, half}), sin({context, half});
  for (std::size_t p = 0; p < context; ++p) {
    for (std::size_t k = 0; k < half; ++k) {
      // The product of a column of positions and a row of frequencies: one term each.
      const float angle = static_cast<float>(p) * inv[k];
      cos.row(p)[k] = std::cos(angle);
      sin.row(p)[k] = std::sin(angle);
    }
  }
  return std::pair{std::move(cos), std::move(sin)};
}

}  // namespace qv::tensor
