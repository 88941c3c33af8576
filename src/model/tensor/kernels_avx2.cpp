// The AVX2+FMA forms of the inner loops, compiled for those instructions function by function;
// they run only where the processor has them (kernels::use_avx2).
#include <immintrin.h>

#include "src/model/tensor/kernels.hpp"

#define QV_AVX2 __attribute__((target("avx2,fma")))

namespace qv::tensor::kernels {

namespace {

template <std::size_t R>
QV_AVX2 void f32_rows(const float* const* a, const float* panel, std::size_t k, float* out) {
  __m256 c0[R], c1[R];
  for (std::size_t i = 0; i < R; ++i) {
    c0[i] = _mm256_setzero_ps();
    c1[i] = _mm256_setzero_ps();
  }
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m256 b0 = _mm256_loadu_ps(panel + kk * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + kk * kPanel + 8);
    for (std::size_t i = 0; i < R; ++i) {
      const __m256 av = _mm256_broadcast_ss(a[i] + kk);
      c0[i] = _mm256_fmadd_ps(av, b0, c0[i]);
      c1[i] = _mm256_fmadd_ps(av, b1, c1[i]);
    }
  }
  for (std::size_t i = 0; i < R; ++i) {
    _mm256_storeu_ps(out + i * kPanel, c0[i]);
    _mm256_storeu_ps(out + i * kPanel + 8, c1[i]);
  }
}

QV_AVX2 inline float lane_sum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  const __m128 s = _mm_add_ps(lo, hi);                  // l0+l4, l1+l5, l2+l6, l3+l7
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (l0+l4)+(l2+l6), (l1+l5)+(l3+l7)
  const __m128 u = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
  return _mm_cvtss_f32(u);
}

template <std::size_t R>
QV_AVX2 void q8_rows(const QuantRow* x, const std::uint8_t* w, const float* dw, std::size_t k, float* out) {
  const std::size_t blocks = k / 32;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 acc[R];
  for (std::size_t i = 0; i < R; ++i) acc[i] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 34 + 2));
    const __m256i aw = _mm256_sign_epi8(wv, wv);  // |w|, with -128 as 128 unsigned
    for (std::size_t i = 0; i < R; ++i) {
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[i].q + b * 32));
      const __m256i sx = _mm256_sign_epi8(xv, wv);  // x with w's sign; |x| <= 127
      const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(aw, sx), ones);
      const __m256 s = _mm256_set1_ps(x[i].d[b] * dw[b]);
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), s, acc[i]);
    }
  }
  for (std::size_t i = 0; i < R; ++i) out[i] = lane_sum(acc[i]);
}

}  // namespace

void f32_tile_avx2(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out) {
  switch (rows) {
    case 1: return f32_rows<1>(a, panel, k, out);
    case 2: return f32_rows<2>(a, panel, k, out);
    case 3: return f32_rows<3>(a, panel, k, out);
    case 4: return f32_rows<4>(a, panel, k, out);
    case 5: return f32_rows<5>(a, panel, k, out);
    default: return f32_rows<6>(a, panel, k, out);
  }
}

void q8_tile_avx2(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                  float* out) {
  switch (rows) {
    case 1: return q8_rows<1>(x, w, dw, k, out);
    case 2: return q8_rows<2>(x, w, dw, k, out);
    case 3: return q8_rows<3>(x, w, dw, k, out);
    default: return q8_rows<4>(x, w, dw, k, out);
  }
}

}  // namespace qv::tensor::kernels
