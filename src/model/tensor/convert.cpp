// The block layouts, as the GGUF format stores them (all little-endian):
//   Q4_0 d:f16 qs[16]            x = (nibble - 8) * d; low nibbles first, then high nibbles
//   Q4_1 d:f16 m:f16 qs[16]      x = nibble * d + m
//   Q5_0 d:f16 qh[4] qs[16]      x = (nibble | high bit << 4) - 16) * d
//   Q5_1 d:f16 m:f16 qh[4] qs[16]
//   Q8_0 d:f16 qs:i8[32]         x = q * d
//   Q8_1 d:f16 s:f16 qs:i8[32]   x = q * d (s is the block's sum, unused here)
//   Super-blocks of 256 values:
//   Q2K scales[16] qs[64] d:f16 dmin:f16
//   Q3K hmask[32] qs[64] scales[12] d:f16
//   Q4K d:f16 dmin:f16 scales[12] qs[128]
//   Q5K d:f16 dmin:f16 scales[12] qh[32] qs[128]
//   Q6K ql[128] qh[64] scales:i8[16] d:f16
//   Q8K d:f32 qs:i8[256] bsums:i16[16]
#include "src/model/tensor/convert.hpp"

#include <cstdint>
#include <cstring>

namespace qv::tensor {

namespace {

using u8 = std::uint8_t;

const u8* bytes(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
float half_at(const u8* p) { return f16_to_f32(load_u16(reinterpret_cast<const std::byte*>(p))); }

// Byte j holds values j and j + 16, not two neighbours. With d = 0.5 the byte 0x9F gives (15 - 8)
// · 0.5 = 3.5 at j and (9 - 8) · 0.5 = 0.5 at j + 16.
void q4_0(const u8* b, float* y) {
  const float d = half_at(b);
  const u8* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>((qs[j] & 0x0F) - 8) * d;
    y[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
  }
}

void q4_1(const u8* b, float* y) {
  const float d = half_at(b);
  const float m = half_at(b + 2);
  const u8* qs = b + 4;
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>(qs[j] & 0x0F) * d + m;
    y[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
  }
}

// Serves both five-bit types: q5_0 passes offset 16 and m = 0 for signed codes from -16 to 15,
// q5_1 passes offset 0 and a stored minimum.
void q5(const u8* qh_bytes, const u8* qs, float d, float m, int offset, float* y) {
  std::uint32_t qh;
  // Copied because the field may start at an address that isn't a multiple of 4, as at b + 2 in
  // q5_0.
  std::memcpy(&qh, qh_bytes, 4);
  for (int j = 0; j < 16; ++j) {
    const int h0 = static_cast<int>(((qh >> j) << 4) & 0x10);
    // Bit j + 16 belongs to value j + 16, and shifting by j + 12 drops it on bit 4. For j = 3, bit
    // 19 moves down 15 places to become 16, which is OR-ed onto the nibble.
    const int h1 = static_cast<int>((qh >> (j + 12)) & 0x10);
    y[j] = static_cast<float>(((qs[j] & 0x0F) | h0) - offset) * d + m;
    y[j + 16] = static_cast<float>(((qs[j] >> 4) | h1) - offset) * d + m;
  }
}

void q5_0(const u8* b, float* y) { q5(b + 2, b + 6, half_at(b), 0.0f, 16, y); }
void q5_1(const u8* b, float* y) { q5(b + 4, b + 8, half_at(b), half_at(b + 2), 0, y); }

void q8_0(const u8* b, float* y) {
  const float d = half_at(b);
  // The cast to int8 gives the sign: byte 0xFF is -1, not 255.
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
}

void q8_1(const u8* b, float* y) {
  const float d = half_at(b);
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[4 + j])) * d;
}

// Sixteen groups of 16 values, each with one scale byte: low nibble for the scale, high nibble for
// the minimum that is subtracted. With d = 0.5, dmin = 0.25 and byte 0x35, dl is 2.5 and ml is
// 0.75, so code 2 becomes 4.25.
void q2k(const u8* b, float* y) {
  const u8* scales = b;
  const u8* q = b + 16;
  const float d = half_at(b + 80);
  const float dmin = half_at(b + 82);
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    int shift = 0;
    for (int j = 0; j < 4; ++j) {
      for (int half = 0; half < 2; ++half) {
        const u8 sc = scales[is++];
        const float dl = d * static_cast<float>(sc & 0x0F);
        const float ml = dmin * static_cast<float>(sc >> 4);
        // One byte holds four codes whose values lie 32 apart: value 40 is in byte 8, bits 2 and
        // 3.
        for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l + 16 * half] >> shift) & 3) - ml;
      }
      shift += 2;
    }
    q += 32;
  }
}

void q3k(const u8* b, float* y) {
  const u8* hm = b;
  const u8* q = b + 32;
  const float d_all = half_at(b + 108);
  // Sixteen 6-bit scales packed in 12 bytes: low 4 bits in bytes 0-7, high 2 bits in 8-11.
  std::uint32_t aux[4];
  std::memcpy(aux, b + 96, 12);
  const std::uint32_t kmask1 = 0x03030303u;
  const std::uint32_t kmask2 = 0x0f0f0f0fu;
  // Saved because aux[2] is overwritten next while all four words still need its high bits. Words
  // 2 and 3 are built first, since they take the high nibbles that the masking of words 0 and 1
  // removes.
  const std::uint32_t tmp = aux[2];
  aux[2] = ((aux[0] >> 4) & kmask2) | (((tmp >> 4) & kmask1) << 4);
  aux[3] = ((aux[1] >> 4) & kmask2) | (((tmp >> 6) & kmask1) << 4);
  aux[0] = (aux[0] & kmask2) | (((tmp >> 0) & kmask1) << 4);
  aux[1] = (aux[1] & kmask2) | (((tmp >> 2) & kmask1) << 4);
  std::int8_t scales[16];
  std::memcpy(scales, aux, 16);
  int is = 0;
  // Selects one bit of every mask byte per 32 values. `hm` isn't advanced with `q`, so the eight
  // shifts over both halves use up all eight bits of the same 32 bytes.
  u8 m = 1;
  for (int n = 0; n < 256; n += 128) {
    int shift = 0;
    for (int j = 0; j < 4; ++j) {
      for (int half = 0; half < 2; ++half) {
        // Recentres the unsigned scale from 0..63 to -32..31: low nibble 5 with high bits 2 is 37,
        // giving 5.
        const float dl = d_all * static_cast<float>(scales[is++] - 32);
        for (int l = 0; l < 16; ++l) {
          const int idx = l + 16 * half;
          // The mask bit is the third bit of the code. Set, the value is 0 to 3; clear, it is -4
          // to -1, so low bits 2 give -2.
          const int v = ((q[idx] >> shift) & 3) - ((hm[idx] & m) ? 0 : 4);
          *y++ = dl * static_cast<float>(v);
        }
      }
      shift += 2;
      m = static_cast<u8>(m << 1);
    }
    q += 32;
  }
}

// The 6-bit scale and minimum of sub-block j of a Q4K or Q5K super-block.
void scale_min_k4(int j, const u8* q, u8& d, u8& m) {
  if (j < 4) {
    d = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    // Sub-blocks 4 to 7 are split: four low bits from bytes 8 to 11, two high bits from the spare
    // tops of bytes 0 to 7. For j = 5, q[9] = 0xA7 and q[1] = 0x80 give d = 7 + 32 = 39, and q[5]
    // = 0x40 gives m = 10 + 16 = 26.
    d = static_cast<u8>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    m = static_cast<u8>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// Scales and minimums of sub-blocks `is` and `is + 1`, multiplied out.
struct ScalePair {
  float d1, m1, d2, m2;
};
ScalePair scale_pair(int is, const u8* scales, float d, float dmin) {
  u8 sc1, mn1, sc2, mn2;
  scale_min_k4(is, scales, sc1, mn1);
  scale_min_k4(is + 1, scales, sc2, mn2);
  return {d * sc1, dmin * mn1, d * sc2, dmin * mn2};
}

void q4k(const u8* b, float* y) {
  const float d = half_at(b);
  const float dmin = half_at(b + 2);
  const u8* scales = b + 4;
  const u8* q = b + 16;
  int is = 0;
  for (int j = 0; j < 256; j += 64) {
    const auto [d1, m1, d2, m2] = scale_pair(is, scales, d, dmin);
    // Each 32 bytes carry two sub-blocks, all low nibbles first and then all high ones, so the
    // same bytes are read twice before q moves on.
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0x0F) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
    is += 2;
  }
}

void q5k(const u8* b, float* y) {
  const float d = half_at(b);
  const float dmin = half_at(b + 2);
  const u8* scales = b + 4;
  const u8* qh = b + 16;
  const u8* ql = b + 48;
  int is = 0;
  // Masks for the fifth bit of the low and high nibbles. They move two places per round, 1 and 2,
  // then 4 and 8, up to 64 and 128, while `qh` stays put: each of its bytes serves all eight
  // sub-blocks.
  u8 u1 = 1, u2 = 2;
  for (int j = 0; j < 256; j += 64) {
    const auto [d1, m1, d2, m2] = scale_pair(is, scales, d, dmin);
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>((ql[l] & 0x0F) + ((qh[l] & u1) ? 16 : 0)) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    ql += 32;
    is += 2;
    u1 = static_cast<u8>(u1 << 2);
    u2 = static_cast<u8>(u2 << 2);
  }
}

void q6k(const u8* b, float* y) {
  const u8* ql = b;
  const u8* qh = b + 128;
  const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192);
  const float d = half_at(b + 208);
  for (int n = 0; n < 256; n += 128) {
    for (int l = 0; l < 32; ++l) {
      // Scales cover 16 values, so each row of 32 uses two; the four rows take theirs at is, is +
      // 2, is + 4 and is + 6.
      const int is = l / 16;
      // Four low bits from `ql` and two high bits from `qh`, recentred by 32: nibble 12 with high
      // bits 2 is 44, giving 12. One `qh` byte supplies the high bits for the same column of all
      // four rows.
      const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      y[l] = d * static_cast<float>(sc[is]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

// The scale is a full float here, unlike the half floats of the other block types. The sums after
// the 256 codes, from byte 260, aren't read.
void q8k(const u8* b, float* y) {
  float d;
  std::memcpy(&d, b, 4);
  for (int j = 0; j < 256; ++j) y[j] = d * static_cast<float>(static_cast<std::int8_t>(b[4 + j]));
}

}  // namespace

// `dst` needs room for `values` floats, and `src` must hold as many in the layout of `type`. A
// type handled by neither switch returns with `dst` untouched.
void dequantize_row(DType type, const std::byte* src, float* dst, std::size_t values) {
  // A tensor with no elements has no storage: its pointers may be null.
  if (values == 0) return;
  const u8* p = bytes(src);
  switch (type) {
    case DType::F32:
      std::memcpy(dst, src, values * 4);
      return;
    case DType::F16:
      for (std::size_t i = 0; i < values; ++i) dst[i] = f16_to_f32(load_u16(src + 2 * i));
      return;
    case DType::BF16:
      for (std::size_t i = 0; i < values; ++i) dst[i] = bf16_to_f32(load_u16(src + 2 * i));
      return;
    default:
      break;
  }
  void (*block)(const u8*, float*) = nullptr;
  switch (type) {
    case DType::Q4_0: block = q4_0; break;
    case DType::Q4_1: block = q4_1; break;
    case DType::Q5_0: block = q5_0; break;
    case DType::Q5_1: block = q5_1; break;
    case DType::Q8_0: block = q8_0; break;
    case DType::Q8_1: block = q8_1; break;
    case DType::Q2K: block = q2k; break;
    case DType::Q3K: block = q3k; break;
    case DType::Q4K: block = q4k; break;
    case DType::Q5K: block = q5k; break;
    case DType::Q6K: block = q6k; break;
    case DType::Q8K: block = q8k; break;
    default: return;
  }
  const std::size_t n = block_values(type);
  const std::size_t nb = block_bytes(type);
  // Only whole blocks are written, so `values` must be a multiple of the block size. For Q8_0, 64
  // values are two blocks of 34 bytes, the second read from byte 34 and written from value 32.
  for (std::size_t i = 0; i < values / n; ++i) block(p + i * nb, dst + i * n);
}

}  // namespace qv::tensor
