// The AVX2+FMA forms of the inner loops, compiled for those instructions function by function;
// they run only where the processor has them (kernels::use_avx2).
#include <cstring>

#include "src/model/tensor/intrinsics.hpp"
#include "src/model/tensor/kernels.hpp"

// The instruction set is turned on function by function, so the rest of the file still compiles
// for the baseline processor. The inline helpers carry the macro as well, because a helper can
// only use these intrinsics, and be inlined into its caller, when its target fits the caller's.
// The unmarked functions at the end are the entry points: they pad short tiles and hand them to
// the marked loops.
#define QV_AVX2 __attribute__((target("avx2,fma")))

namespace qv::tensor::kernels {

namespace {

// Six rows against the panel, the accumulators named so that they stay in registers. Fewer
// rows repeat row 0; their results are not used.
QV_AVX2 void f32_six(const float* const* a, const float* panel, std::size_t k, float* out) {
  // Each cRP holds eight of row R's sixteen running sums. Twelve accumulators, two panel registers
  // and one broadcast make 15 of the 16 vector registers, so a seventh row would force spills.
  const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *a4 = a[4], *a5 = a[5];
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps(), c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  // The sixteen panel values of step kk stand together at kk * kPanel, so output j of row i is the
  // sum over kk of a[i][kk] * panel[kk * kPanel + j]. Each step is fused and kk ascends, as in
  // f32_tile_scalar; a separate multiply and add would round twice and could change the last bits.
  for (std::size_t kk = 0; kk < k; ++kk) {
    const __m256 b0 = _mm256_loadu_ps(panel + kk * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + kk * kPanel + 8);
    __m256 av = _mm256_broadcast_ss(a0 + kk);
    c00 = _mm256_fmadd_ps(av, b0, c00);
    c01 = _mm256_fmadd_ps(av, b1, c01);
    av = _mm256_broadcast_ss(a1 + kk);
    c10 = _mm256_fmadd_ps(av, b0, c10);
    c11 = _mm256_fmadd_ps(av, b1, c11);
    av = _mm256_broadcast_ss(a2 + kk);
    c20 = _mm256_fmadd_ps(av, b0, c20);
    c21 = _mm256_fmadd_ps(av, b1, c21);
    av = _mm256_broadcast_ss(a3 + kk);
    c30 = _mm256_fmadd_ps(av, b0, c30);
    c31 = _mm256_fmadd_ps(av, b1, c31);
    av = _mm256_broadcast_ss(a4 + kk);
    c40 = _mm256_fmadd_ps(av, b0, c40);
    c41 = _mm256_fmadd_ps(av, b1, c41);
    av = _mm256_broadcast_ss(a5 + kk);
    c50 = _mm256_fmadd_ps(av, b0, c50);
    c51 = _mm256_fmadd_ps(av, b1, c51);
  }
  const __m256 c[12] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51};
  // Row i owns c[2i] and c[2i + 1], so row 2 lands in out[32] to out[47].
  for (std::size_t i = 0; i < 12; ++i) _mm256_storeu_ps(out + i * 8, c[i]);
}

// Float addition is not associative, so this tree of additions has to stay the same as in the
// scalar lane_sum for both forms to give equal results.
QV_AVX2 inline float lane_sum(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  const __m128 s = _mm_add_ps(lo, hi);                  // l0+l4, l1+l5, l2+l6, l3+l7
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));  // (l0+l4)+(l2+l6), (l1+l5)+(l3+l7)
  const __m128 u = _mm_add_ss(t, _mm_shuffle_ps(t, t, 1));
  return _mm_cvtss_f32(u);
}

// One block of one activation row against a loaded weight block: acc += partials · (dx · dw).
QV_AVX2 inline __m256 q8_step(__m256 acc, const QuantRow& x, std::size_t b, __m256i wv, __m256i aw, __m256 dw) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.q + b * 32));
  const __m256i sx = _mm256_sign_epi8(xv, wv);  // x with w's sign; |x| <= 127
  // maddubs wants one unsigned and one signed factor, hence |w| times x with w's sign: w = -3, x =
  // 5 becomes 3 * -5 = -15. It saturates at 16 bits, but a pair reaches at most 2 * 128 * 127 =
  // 32512, which fits. The madd with ones then joins pairs into eight lanes of four products.
  const __m256i p = _mm256_madd_epi16(_mm256_maddubs_epi16(aw, sx), ones);
  // A lane is at most 65024 in magnitude and converts to float exactly. The product with x's scale
  // is rounded here and dw enters in the fused step, the same order of roundings as in
  // q8_tile_scalar.
  const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(p), _mm256_broadcast_ss(x.d + b));
  return _mm256_fmadd_ps(t, dw, acc);
}

#define QV_VNNI __attribute__((target("avx2,fma,avxvnni")))

// The same step with one 4-byte dot product: (x + 128) · w from −128 · Σw gives x · w exactly.
QV_VNNI inline __m256 vnni_step(__m256 acc, const QuantRow& x, std::size_t b, __m256i wv, __m256i bias, __m256 dw) {
  const __m256i xu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.u + b * 32));
  // The instruction takes its first factor unsigned and its second signed, which is why x comes in
  // the offset form u. For x = 5, w = -3 it adds 133 * -3 = -399 to a bias of 384 and leaves -15.
  const __m256i p = _mm256_dpbusd_avx_epi32(bias, xu, wv);
  const __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(p), _mm256_broadcast_ss(x.d + b));
  return _mm256_fmadd_ps(t, dw, acc);
}

// −128 · Σw per lane of every block, with the same dot product: 128 · w summed, then negated.
QV_VNNI void vnni_bias(const std::uint8_t* w, std::size_t k, std::int32_t* bias) {
  const __m256i offset = _mm256_set1_epi8(static_cast<char>(0x80));
  for (std::size_t b = 0; b < k / 32; ++b) {
    // A stored block is 34 bytes: a 2-byte scale, then 32 signed weights. The + 2 steps over the
    // scale, which the loops take already converted from dw.
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 34 + 2));
    const __m256i sum = _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), offset, wv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bias + b * 8), _mm256_sub_epi32(_mm256_setzero_si256(), sum));
  }
}

QV_VNNI void vnni_four(const QuantRow* x, const std::uint8_t* w, const float* dw, const std::int32_t* bias,
                       std::size_t k, float* out) {
  const std::size_t blocks = k / 32;
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 34 + 2));
    // The bias belongs to the weights alone, so one load of weights, bias and scale serves all
    // four activation rows.
    const __m256i bv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bias + b * 8));
    const __m256 d = _mm256_broadcast_ss(dw + b);
    a0 = vnni_step(a0, x[0], b, wv, bv, d);
    a1 = vnni_step(a1, x[1], b, wv, bv, d);
    a2 = vnni_step(a2, x[2], b, wv, bv, d);
    a3 = vnni_step(a3, x[3], b, wv, bv, d);
  }
  out[0] = lane_sum(a0);
  out[1] = lane_sum(a1);
  out[2] = lane_sum(a2);
  out[3] = lane_sum(a3);
}

// Four activation rows against one stored row; fewer rows repeat row 0.
QV_AVX2 void q8_four(const QuantRow* x, const std::uint8_t* w, const float* dw, std::size_t k, float* out) {
  // Whole blocks of 32 are counted; a remainder of k takes no part in the result.
  const std::size_t blocks = k / 32;
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + b * 34 + 2));
    const __m256i aw = _mm256_sign_epi8(wv, wv);  // |w|, with -128 as 128 unsigned
    const __m256 d = _mm256_broadcast_ss(dw + b);
    a0 = q8_step(a0, x[0], b, wv, aw, d);
    a1 = q8_step(a1, x[1], b, wv, aw, d);
    a2 = q8_step(a2, x[2], b, wv, aw, d);
    a3 = q8_step(a3, x[3], b, wv, aw, d);
  }
  out[0] = lane_sum(a0);
  out[1] = lane_sum(a1);
  out[2] = lane_sum(a2);
  out[3] = lane_sum(a3);
}

QV_AVX2 void quantize_avx2(const float* v, std::size_t k, std::int8_t* q, std::uint8_t* u, float* d) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 inf = _mm256_set1_ps(__builtin_inff());
  const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t b = 0; b < k / 32; ++b) {
    const float* r = v + b * 32;
    __m256 x[4];
    __m256 amax = _mm256_setzero_ps();
    int finite = 0xff;
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm256_loadu_ps(r + 8 * i);
      const __m256 a = _mm256_and_ps(x[i], magnitude);
      // An ordered less-than is false for NaN as well as for infinity, so finite stays 0xff only
      // if all 32 values are finite.
      finite &= _mm256_movemask_ps(_mm256_cmp_ps(a, inf, _CMP_LT_OQ));
      amax = _mm256_max_ps(amax, a);
    }
    std::int8_t* qb = q + b * 32;
    std::uint8_t* ub = u + b * 32;
    if (finite != 0xff) {
      // Zero quants times a NaN scale still give NaN, so a block with a non-finite value carries
      // through to the results. In the offset form, zero is 128.
      d[b] = __builtin_nanf("");
      std::memset(qb, 0, 32);
      std::memset(ub, 128, 32);
      continue;
    }
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
    // The largest magnitude maps to 127. With amax = 254, db is 2 and id is 0.5: the value 5
    // becomes 2.5 and rounds to the even 2, -7 becomes -3.5 and rounds to -4. A zero scale gets id
    // 0 instead of a division by zero.
    const float db = _mm_cvtss_f32(m4) / 127.0f;
    const __m256 id = _mm256_set1_ps(db != 0.0f ? 1.0f / db : 0.0f);
    d[b] = db;
    __m256i n[4];
    for (int i = 0; i < 4; ++i) {
      const __m256 t = _mm256_round_ps(_mm256_mul_ps(x[i], id), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      n[i] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(t, lo), hi));
    }
    // The packs work within 128-bit halves and leave the groups of four as n0, n1, n2, n3 (low
    // halves), then the same for the high halves. The permutation restores the input order, which
    // the lane-wise products with the weights depend on.
    const __m256i bytes = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(n[0], n[1]), _mm256_packs_epi32(n[2], n[3])), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(qb), bytes);
    // Flipping the top bit adds 128 modulo 256: -3 (0xFD) becomes 125 (0x7D).
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ub), _mm256_xor_si256(bytes, _mm256_set1_epi8(static_cast<char>(0x80))));
  }
}

}  // namespace

void quantize_row_avx2(const float* v, std::size_t k, std::int8_t* q, std::uint8_t* u, float* d) {
  quantize_avx2(v, k, q, u, d);
}

void f32_tile_avx2(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out) {
  const float* six[kRows];
  // Row 0 fills the unused places so that f32_six has six readable rows; rows must therefore be at
  // least 1.
  for (std::size_t i = 0; i < kRows; ++i) six[i] = a[i < rows ? i : 0];
  // f32_six writes all six rows, so a short tile goes through a local buffer and out receives no
  // more than rows * kPanel values.
  if (rows == kRows) return f32_six(six, panel, k, out);
  float full[kRows * kPanel];
  f32_six(six, panel, k, full);
  std::memcpy(out, full, rows * kPanel * sizeof(float));
}

void q8_tile_avx2(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                  float* out) {
  QuantRow four[kQRows];
  for (std::size_t i = 0; i < kQRows; ++i) four[i] = x[i < rows ? i : 0];
  float full[kQRows];
  q8_four(four, w, dw, k, full);
  std::memcpy(out, full, rows * sizeof(float));
}

void q8_lane_bias_vnni(const std::uint8_t* w, std::size_t k, std::int32_t* bias) { vnni_bias(w, k, bias); }

// The bias must come from q8_lane_bias_vnni for the same w and k; with another row's bias the
// offset of 128 would not cancel.
void q8_tile_vnni(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw,
                  const std::int32_t* bias, std::size_t k, float* out) {
  QuantRow four[kQRows];
  for (std::size_t i = 0; i < kQRows; ++i) four[i] = x[i < rows ? i : 0];
  float full[kQRows];
  vnni_four(four, w, dw, bias, k, full);
  std::memcpy(out, full, rows * sizeof(float));
}

}  // namespace qv::tensor::kernels

// The file's own macros end with it, also where a unity build goes on with another file.
#undef QV_AVX2
#undef QV_VNNI
