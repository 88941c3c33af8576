// The AVX-512 forms of the inner loops, compiled for those instructions function by function;
// they run only where the processor has them (kernels::use_avx512). Each result is made by the
// same operations in the same order as in the scalar form; only more of them run side by side.
#include <cstring>

#include "src/model/tensor/dtype.hpp"
#include "src/model/tensor/intrinsics.hpp"
#include "src/model/tensor/kernels.hpp"

#define QV_AVX512 __attribute__((target("avx2,fma,f16c,avx512f,avx512bw,avx512vl,avx512vnni")))

namespace qv::tensor::kernels {

namespace {

// R rows against P panels of 16 outputs over k0 … k1 - 1, one register per row and panel,
// starting from the results `out` holds for 0 … k0 - 1 (from zero when k0 is 0). The results go
// back to `out`, or with `to`, to row r at to + r · stride.
template <std::size_t R, std::size_t P>
QV_AVX512 void f32_block(const float* const* a, const float* panel, std::size_t k, std::size_t k0, std::size_t k1,
                         float* out, float* to, std::size_t stride) {
  __m512 c[R][P];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (std::size_t p = 0; p < P; ++p) {
      c[r][p] = k0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(out + (r * P + p) * kPanel);
    }
  }
  const float* b1 = panel + (P > 1 ? k * kPanel : 0);
  for (std::size_t kk = k0; kk < k1; ++kk) {
    const __m512 b[2] = {_mm512_loadu_ps(panel + kk * kPanel), _mm512_loadu_ps(b1 + kk * kPanel)};
#pragma GCC unroll 16
    for (std::size_t r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r][kk]);
#pragma GCC unroll 2
      for (std::size_t p = 0; p < P; ++p) c[r][p] = _mm512_fmadd_ps(av, b[p], c[r][p]);
    }
  }
  float* dst = to != nullptr ? to : out;
  const std::size_t step = to != nullptr ? stride : P * kPanel;
#pragma GCC unroll 16
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (std::size_t p = 0; p < P; ++p) _mm512_storeu_ps(dst + r * step + p * kPanel, c[r][p]);
  }
}

template <std::size_t P>
QV_AVX512 void f32_rows(const float* const* a, std::size_t rows, const float* panel, std::size_t k, std::size_t k0,
                        std::size_t k1, float* out, float* to, std::size_t stride) {
  switch (rows) {
    case 1: return f32_block<1, P>(a, panel, k, k0, k1, out, to, stride);
    case 2: return f32_block<2, P>(a, panel, k, k0, k1, out, to, stride);
    case 3: return f32_block<3, P>(a, panel, k, k0, k1, out, to, stride);
    case 4: return f32_block<4, P>(a, panel, k, k0, k1, out, to, stride);
    case 5: return f32_block<5, P>(a, panel, k, k0, k1, out, to, stride);
    case 6: return f32_block<6, P>(a, panel, k, k0, k1, out, to, stride);
    case 7: return f32_block<7, P>(a, panel, k, k0, k1, out, to, stride);
    case 8: return f32_block<8, P>(a, panel, k, k0, k1, out, to, stride);
    case 9: return f32_block<9, P>(a, panel, k, k0, k1, out, to, stride);
    case 10: return f32_block<10, P>(a, panel, k, k0, k1, out, to, stride);
    case 11: return f32_block<11, P>(a, panel, k, k0, k1, out, to, stride);
    default: return f32_block<12, P>(a, panel, k, k0, k1, out, to, stride);
  }
}

// Sixteen rows of sixteen values to sixteen columns: within 128-bit lanes, then across them.
QV_AVX512 void transpose16(const __m512* r, float* out) {
  __m512 t[16], u[16];
  for (int g = 0; g < 4; ++g) {
    const __m512 *x = r + 4 * g;
    const __m512 a = _mm512_unpacklo_ps(x[0], x[1]), b = _mm512_unpackhi_ps(x[0], x[1]);
    const __m512 c = _mm512_unpacklo_ps(x[2], x[3]), d = _mm512_unpackhi_ps(x[2], x[3]);
    t[4 * g] = a, t[4 * g + 1] = b, t[4 * g + 2] = c, t[4 * g + 3] = d;
  }
  // u[4g + c]: lane L holds rows 4g … 4g + 3 of column 4L + c.
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512 even01 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88), even23 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
    const __m512 odd01 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD), odd23 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    _mm512_storeu_ps(out + c * kPanel, _mm512_shuffle_f32x4(even01, even23, 0x88));
    _mm512_storeu_ps(out + (8 + c) * kPanel, _mm512_shuffle_f32x4(even01, even23, 0xDD));
    _mm512_storeu_ps(out + (4 + c) * kPanel, _mm512_shuffle_f32x4(odd01, odd23, 0x88));
    _mm512_storeu_ps(out + (12 + c) * kPanel, _mm512_shuffle_f32x4(odd01, odd23, 0xDD));
  }
}

QV_AVX512 void pack(const float* const* src, std::size_t width, std::size_t k, float* panel) {
  std::size_t kk = 0;
  __m512 r[kPanel];
  for (; kk + 16 <= k; kk += 16) {
    for (std::size_t j = 0; j < kPanel; ++j) r[j] = j < width ? _mm512_loadu_ps(src[j] + kk) : _mm512_setzero_ps();
    transpose16(r, panel + kk * kPanel);
  }
  for (; kk < k; ++kk) {
    for (std::size_t j = 0; j < kPanel; ++j) panel[kk * kPanel + j] = j < width ? src[j][kk] : 0.0f;
  }
}

// The bytes of one block of a packed pair: both rows' quants, their lane sums, their scales.
constexpr std::size_t kPairBlock = 64 + 64 + 64;

// The scalar form's tree over eight lanes: halves, then pairs, then the last two.
inline float lane_sum16(const float* l) {
  const float s0 = l[0] + l[4], s1 = l[1] + l[5], s2 = l[2] + l[6], s3 = l[3] + l[7];
  return (s0 + s2) + (s1 + s3);
}

// R activation rows against P packed pairs over blocks [b0, b1): per block, one 4-byte dot
// product gives the eight lane partials of both rows of a pair, which are scaled and added lane
// by lane to the lanes carried in `lanes` (R × P registers of 16). With `out`, the lanes are
// summed into the results instead of being stored back.
template <std::size_t R, std::size_t P>
QV_AVX512 void q8_block(const QuantRow* x, const std::byte* pair, std::size_t k, std::size_t b0, std::size_t b1,
                        float* lanes, float* out) {
  const std::byte* second = pair + (P > 1 ? k / 32 * kPairBlock : 0);
  const std::byte* packed[2] = {pair, second};
  __m512 acc[R][P];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (std::size_t p = 0; p < P; ++p) acc[r][p] = _mm512_loadu_ps(lanes + (r * P + p) * 16);
  }
  for (std::size_t b = b0; b < b1; ++b) {
    __m512i w[P], bias[P];
    __m512 dw[P];
#pragma GCC unroll 2
    for (std::size_t p = 0; p < P; ++p) {
      const std::byte* blk = packed[p] + b * kPairBlock;
      w[p] = _mm512_load_si512(blk);
      bias[p] = _mm512_load_si512(blk + 64);
      dw[p] = _mm512_load_ps(blk + 128);
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const __m512i xu =
          _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[r].u + b * 32)));
      const __m512 dx = _mm512_set1_ps(x[r].d[b]);
#pragma GCC unroll 2
      for (std::size_t p = 0; p < P; ++p) {
        const __m512 t = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_dpbusd_epi32(bias[p], xu, w[p])), dx);
        acc[r][p] = _mm512_fmadd_ps(t, dw[p], acc[r][p]);
      }
    }
  }
  alignas(64) float sums[16];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (std::size_t p = 0; p < P; ++p) {
      if (out == nullptr) {
        _mm512_storeu_ps(lanes + (r * P + p) * 16, acc[r][p]);
        continue;
      }
      _mm512_store_ps(sums, acc[r][p]);
      out[r * 2 * P + 2 * p] = lane_sum16(sums);
      out[r * 2 * P + 2 * p + 1] = lane_sum16(sums + 8);
    }
  }
}

template <std::size_t P>
QV_AVX512 void q8_rows(const QuantRow* x, std::size_t rows, const std::byte* pair, std::size_t k, std::size_t b0,
                       std::size_t b1, float* lanes, float* out) {
  switch (rows) {
    case 1: return q8_block<1, P>(x, pair, k, b0, b1, lanes, out);
    case 2: return q8_block<2, P>(x, pair, k, b0, b1, lanes, out);
    case 3: return q8_block<3, P>(x, pair, k, b0, b1, lanes, out);
    case 4: return q8_block<4, P>(x, pair, k, b0, b1, lanes, out);
    case 5: return q8_block<5, P>(x, pair, k, b0, b1, lanes, out);
    default: return q8_block<6, P>(x, pair, k, b0, b1, lanes, out);
  }
}

// A block's scale as a float: the processor's conversion, which is exact except that it quiets
// a signalling NaN, so NaN takes the library's conversion, which keeps every bit.
QV_AVX512 inline float scale(const std::uint8_t* block) {
  std::uint16_t h = 0;
  std::memcpy(&h, block, 2);
  if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0) return f16_to_f32(h);
  return _cvtsh_ss(h);
}

QV_AVX512 void pack_pair(const std::uint8_t* w0, const std::uint8_t* w1, std::size_t k, std::byte* pair) {
  const __m512i offset = _mm512_set1_epi8(static_cast<char>(0x80));
  for (std::size_t b = 0; b < k / 32; ++b) {
    std::byte* blk = pair + b * kPairBlock;
    const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + b * 34 + 2));
    const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + b * 34 + 2));
    const __m512i w = _mm512_inserti64x4(_mm512_castsi256_si512(q0), q1, 1);
    _mm512_store_si512(blk, w);
    // −128 · Σw per lane: 128 · w summed by the same dot product, then negated.
    const __m512i sum = _mm512_dpbusd_epi32(_mm512_setzero_si512(), offset, w);
    _mm512_store_si512(blk + 64, _mm512_sub_epi32(_mm512_setzero_si512(), sum));
    const __m256 d0 = _mm256_set1_ps(scale(w0 + b * 34)), d1 = _mm256_set1_ps(scale(w1 + b * 34));
    _mm512_store_pd(blk + 128, _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(d0)), _mm256_castps_pd(d1), 1));
  }
}

}  // namespace

void f32_tile_avx512(const float* const* a, std::size_t rows, const float* panel, std::size_t panels, std::size_t k,
                     std::size_t k0, std::size_t k1, float* out, float* to, std::size_t stride) {
  if (panels > 1) return f32_rows<2>(a, rows, panel, k, k0, k1, out, to, stride);
  f32_rows<1>(a, rows, panel, k, k0, k1, out, to, stride);
}

void f32_pack_avx512(const float* const* src, std::size_t width, std::size_t k, float* panel) {
  pack(src, width, k, panel);
}

std::size_t q8_pair_bytes(std::size_t k) { return k / 32 * kPairBlock; }

void q8_pack_pair_avx512(const std::uint8_t* w0, const std::uint8_t* w1, std::size_t k, std::byte* pair) {
  pack_pair(w0, w1, k, pair);
}

void q8_tile_avx512(const QuantRow* x, std::size_t rows, const std::byte* pair, std::size_t pairs, std::size_t k,
                    std::size_t b0, std::size_t b1, float* lanes, float* out) {
  if (pairs > 1) return q8_rows<2>(x, rows, pair, k, b0, b1, lanes, out);
  q8_rows<1>(x, rows, pair, k, b0, b1, lanes, out);
}

}  // namespace qv::tensor::kernels

// The file's own macros end with it, also where a unity build goes on with another file.
#undef QV_AVX512
