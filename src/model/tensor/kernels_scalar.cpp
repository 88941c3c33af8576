// The scalar forms of the inner loops, and the choice between them and the AVX2 forms.
#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "src/model/tensor/kernel_seam.hpp"
#include "src/model/tensor/kernels.hpp"

namespace qv::tensor {

namespace {
// A process-wide ceiling on the forms in use. A form is allowed when the cap is at least its own
// value, so the order of the Cap values carries meaning. The relaxed load is enough because no
// other data is published through the cap.
std::atomic<int> g_cap{static_cast<int>(KernelsForTests::Cap::kAll)};
bool allowed(KernelsForTests::Cap form) { return g_cap.load(std::memory_order_relaxed) >= static_cast<int>(form); }
}  // namespace

// The exchange sets the new cap and keeps the old one for the destructor to restore, so nested
// guards have to end in the reverse order of their making.
KernelsForTests::KernelsForTests(Cap cap) : previous_(g_cap.exchange(static_cast<int>(cap))) {}
KernelsForTests::~KernelsForTests() { g_cap.store(previous_); }

namespace kernels {

bool use_avx2() {
  // The processor is asked once, while the cap is read on each call, so a guard takes effect even
  // after the first use.
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available && allowed(KernelsForTests::Cap::kAvx2);
}

bool use_vnni() {
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;  // AVX-VNNI
  }();
  // The VNNI loops are compiled for AVX2 and FMA too, so this choice also needs use_avx2.
  return available && use_avx2() && allowed(KernelsForTests::Cap::kVnni);
}

bool use_avx512() {
  static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  return available && use_avx2() && allowed(KernelsForTests::Cap::kAll);
}

void quantize_row_scalar(const float* v, std::size_t k, std::int8_t* q, std::uint8_t* u, float* d) {
  for (std::size_t b = 0; b < k / 32; ++b) {
    const float* r = v + b * 32;
    float amax = 0.0f;
    bool finite = true;
    for (std::size_t t = 0; t < 32; ++t) {
      // std::max keeps amax when the new value is NaN, so the maximum alone would not reveal one;
      // the flag does.
      finite = finite && std::isfinite(r[t]);
      amax = std::max(amax, std::fabs(r[t]));
    }
    std::int8_t* qb = q + b * 32;
    std::uint8_t* ub = u + b * 32;
    if (!finite) {
      d[b] = std::numeric_limits<float>::quiet_NaN();
      std::memset(qb, 0, 32);
      std::memset(ub, 128, 32);
      continue;
    }
    const float db = amax / 127.0f;
    const float id = db != 0.0f ? 1.0f / db : 0.0f;
    d[b] = db;
    for (std::size_t t = 0; t < 32; ++t) {
      // In the default rounding mode nearbyint sends ties to even, as the AVX2 form does: 2.5
      // gives 2 and 3.5 gives 4.
      qb[t] = static_cast<std::int8_t>(std::clamp(std::nearbyint(r[t] * id), -127.0f, 127.0f));
      ub[t] = static_cast<std::uint8_t>(qb[t] + 128);
    }
  }
}

void f32_tile_scalar(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    float c[kPanel] = {};
    for (std::size_t kk = 0; kk < k; ++kk) {
      const float av = a[i][kk];
      const float* b = panel + kk * kPanel;
      // std::fma rounds once, like the vector instruction; a plain product and sum could differ in
      // the last bit.
      for (std::size_t j = 0; j < kPanel; ++j) c[j] = std::fma(av, b[j], c[j]);
    }
    std::memcpy(out + i * kPanel, c, sizeof c);
  }
}

float lane_sum(const float* l) {
  // The tree of the AVX2 form: halves, then pairs, then the last two.
  const float s0 = l[0] + l[4], s1 = l[1] + l[5], s2 = l[2] + l[6], s3 = l[3] + l[7];
  return (s0 + s2) + (s1 + s3);
}

void q8_tile_scalar(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                    float* out) {
  const std::size_t blocks = k / 32;
  for (std::size_t i = 0; i < rows; ++i) {
    float acc[8] = {};
    for (std::size_t b = 0; b < blocks; ++b) {
      const auto* wq = reinterpret_cast<const std::int8_t*>(w + b * 34 + 2);
      const std::int8_t* xq = x[i].q + b * 32;
      for (int l = 0; l < 8; ++l) {
        int p = 0;
        // Lane l takes bytes 4l to 4l + 3, the grouping of the vector dot products: lane 2 sums
        // bytes 8 to 11. Keeping eight separate lanes is what lets lane_sum add in the vector
        // order.
        for (int t = 4 * l; t < 4 * l + 4; ++t) p += wq[t] * xq[t];
        acc[l] = std::fma(static_cast<float>(p) * x[i].d[b], dw[b], acc[l]);
      }
    }
    out[i] = lane_sum(acc);
  }
}

}  // namespace kernels
}  // namespace qv::tensor
