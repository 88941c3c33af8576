// Conversion of every stored type to floats, on blocks built by hand from the layouts: known
// scales and quants in, known values out.
#include "src/model/tensor/convert.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "src/model/tensor/tensor.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace {

using qv::tensor::DType;

// One stored block as raw bytes. It starts zeroed, which the tests need: they OR bit fields into
// bytes that several values share.
struct Block {
  std::vector<std::uint8_t> b;
  explicit Block(std::size_t n) : b(n, 0) {}
  // Copies the two bytes because a field's offset in the vector need not suit a 16-bit access.
  // `at` is not checked; at + 2 must lie within the block.
  void half(std::size_t at, float v) {
    const std::uint16_t h = qv::testing::f32_to_f16(v);
    std::memcpy(b.data() + at, &h, 2);
  }
  // Converts exactly one block. The number of values comes from the type, so `b` must have that
  // type's full block size in bytes.
  std::vector<float> convert(DType t) const {
    std::vector<float> y(qv::tensor::block_values(t));
    qv::tensor::dequantize_row(t, reinterpret_cast<const std::byte*>(b.data()), y.data(), y.size());
    return y;
  }
};

// Compares exactly, which works because the scales are small binary fractions and no product
// rounds. A mismatch leaves only this helper, so the remaining blocks of a test are still checked.
void expect_values(const std::vector<float>& got, const std::function<float(int)>& want) {
  for (std::size_t e = 0; e < got.size(); ++e) {
    ASSERT_EQ(got[e], want(static_cast<int>(e))) << "value " << e;
  }
}

TEST(Convert, Q4AndQ5Blocks) {
  {
    Block q(18);
    q.half(0, 0.5f);
    // The low nibble holds value j and the high one value 16 + j. Byte 3 is 0xC3: value 3 is (3 -
    // 8) × 0.5 = -2.5 and value 19 is (12 - 8) × 0.5 = 2.
    for (int j = 0; j < 16; ++j) q.b[2 + j] = static_cast<std::uint8_t>(j | ((15 - j) << 4));
    expect_values(q.convert(DType::Q4_0), [](int e) { return e < 16 ? (e - 8) * 0.5f : (15 - (e - 16) - 8) * 0.5f; });
  }
  {
    Block q(20);
    q.half(0, 0.25f);
    // This type adds a minimum in place of subtracting 8: value 5 is 5 × 0.25 - 1 = 0.25.
    q.half(2, -1.0f);
    for (int j = 0; j < 16; ++j) q.b[4 + j] = static_cast<std::uint8_t>(j | (j << 4));
    expect_values(q.convert(DType::Q4_1), [](int e) { return (e % 16) * 0.25f - 1.0f; });
  }
  // Value e of the block is the 5-bit quant e: high bits set for the second half.
  for (DType t : {DType::Q5_0, DType::Q5_1}) {
    const bool one = t == DType::Q5_1;
    Block q(one ? 24 : 22);
    q.half(0, one ? 0.5f : 1.0f);
    if (one) q.half(2, 2.0f);
    const std::size_t qh = one ? 4 : 2;
    // Bit e is the fifth bit of value e. Value 20 has nibble 4 and its bit set, so quant 20: 20 -
    // 16 = 4 in Q5_0, 20 × 0.5 + 2 = 12 in Q5_1.
    const std::uint32_t high = 0xFFFF0000u;
    std::memcpy(q.b.data() + qh, &high, 4);
    for (int j = 0; j < 16; ++j) q.b[qh + 4 + j] = static_cast<std::uint8_t>(j | (j << 4));
    expect_values(q.convert(t), [one](int e) { return one ? e * 0.5f + 2.0f : static_cast<float>(e - 16); });
  }
}

TEST(Convert, Q8Blocks) {
  for (DType t : {DType::Q8_0, DType::Q8_1}) {
    const std::size_t at = t == DType::Q8_0 ? 2 : 4;
    Block q(at + 32);
    q.half(0, 0.125f);
    if (t == DType::Q8_1) q.half(2, 99.0f);  // the sum field plays no part
    // Runs from -128 to 120, so the sign matters: the first byte is 0x80, which gives -16, and
    // would give +16 if read as unsigned.
    for (int j = 0; j < 32; ++j) q.b[at + j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(j * 8 - 128));
    expect_values(q.convert(t), [](int e) { return (e * 8 - 128) * 0.125f; });
  }
  // The scale is a full float here, followed by 256 signed quants; the last 32 bytes stay zero and
  // the expected values don't use them. Byte 200 reads as -56 and gives -21.
  Block k(292);
  const float d = 0.375f;
  std::memcpy(k.b.data(), &d, 4);
  for (int j = 0; j < 256; ++j) k.b[4 + j] = static_cast<std::uint8_t>(j);
  expect_values(k.convert(DType::Q8K), [](int e) { return static_cast<std::int8_t>(e) * 0.375f; });
}

// Quant of value e in the super-block tests, and the sub-block scales and minimums.
int quant(int e, int bits) { return (e * 7 + e / 5) % (1 << bits); }

TEST(Convert, Q2K) {
  Block q(84);
  q.half(80, 0.5f);
  q.half(82, 0.25f);
  // One byte for each run of 16 values: the scale in the low nibble, the minimum in the high one.
  for (int i = 0; i < 16; ++i) q.b[i] = static_cast<std::uint8_t>((i & 0xF) | (((i * 3) % 16) << 4));
  for (int e = 0; e < 256; ++e) {
    const int n = e / 128, j = (e % 128) / 32, half = (e % 32) / 16, l = e % 16;
    // Four values 32 apart share a byte. Value 53 has n 0, j 1, half 1, l 5, so it goes to bits
    // 2-3 of byte 37. Its quant is 1, its sub-block 3, and the result 0.5 × 3 × 1 - 0.25 × 9 =
    // -0.75.
    q.b[16 + 32 * n + 16 * half + l] |= static_cast<std::uint8_t>(quant(e, 2) << (2 * j));
  }
  expect_values(q.convert(DType::Q2K), [](int e) {
    const int n = e / 128, j = (e % 128) / 32, half = (e % 32) / 16;
    const int s = 8 * n + 2 * j + half;
    return 0.5f * static_cast<float>(s) * static_cast<float>(quant(e, 2)) - 0.25f * static_cast<float>((s * 3) % 16);
  });
}

TEST(Convert, Q3K) {
  Block q(110);
  q.half(108, 0.5f);
  auto scale = [](int s) { return (s * 5 + 3) % 64; };  // stored; the value is this - 32
  for (int s = 0; s < 16; ++s) {
    const int v = scale(s);
    // A 6-bit scale is split between two places. Scale 10 is stored as 53 = 0x35: the 5 goes to
    // the high nibble of byte 98 and the 3 to bits 4-5 of byte 106. Its value is 53 - 32 = 21.
    if (s < 8) q.b[96 + s] |= static_cast<std::uint8_t>(v & 0xF);
    else q.b[96 + s - 8] |= static_cast<std::uint8_t>((v & 0xF) << 4);
    q.b[96 + 8 + s % 4] |= static_cast<std::uint8_t>((v >> 4) << (2 * (s / 4)));
  }
  for (int e = 0; e < 256; ++e) {
    const int n = e / 128, j = (e % 128) / 32, half = (e % 32) / 16, l = e % 16;
    const int v = quant(e, 3);  // 0..7: low two bits, and the high bit set means "no minus 4"
    q.b[32 + 32 * n + 16 * half + l] |= static_cast<std::uint8_t>((v & 3) << (2 * j));
    // The third bit lies apart from the other two, in byte e % 32 at bit e / 32. Value 53 has
    // quant 5: low bits 1, third bit in byte 21, bit 1. It counts as 1, and with scale 18 - 32 =
    // -14 gives -7.
    if (v & 4) q.b[16 * half + l] |= static_cast<std::uint8_t>(1 << (4 * n + j));
  }
  expect_values(q.convert(DType::Q3K), [&](int e) {
    const int n = e / 128, j = (e % 128) / 32, half = (e % 32) / 16;
    const int v = quant(e, 3);
    return 0.5f * static_cast<float>(scale(8 * n + 2 * j + half) - 32) * static_cast<float>((v & 3) - ((v & 4) ? 0 : 4));
  });
}

// The eight 6-bit scales and minimums of Q4K and Q5K.
void pack_k4(Block& q, int at, int (*sc)(int), int (*mn)(int)) {
  // Packs sixteen 6-bit numbers into 12 bytes. The first four of each kind fill the low six bits
  // of a byte; the other four are split, with their top two bits in the free bits of those bytes.
  // Inputs must be in 0..63 and the bytes zero.
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      q.b[at + j] |= static_cast<std::uint8_t>(sc(j));
      q.b[at + j + 4] |= static_cast<std::uint8_t>(mn(j));
    } else {
      // For j = 5 the scale is 55 = 0x37: 7 goes into byte at + 9 and 3 into the top of at + 1.
      // The minimum is 38 = 0x26: 6 goes into the high nibble of at + 9 and 2 into the top of at +
      // 5.
      q.b[at + j + 4] |= static_cast<std::uint8_t>((sc(j) & 0xF) | ((mn(j) & 0xF) << 4));
      q.b[at + j - 4] |= static_cast<std::uint8_t>((sc(j) >> 4) << 6);
      q.b[at + j] |= static_cast<std::uint8_t>((mn(j) >> 4) << 6);
    }
  }
}
// For j in 0..7 this gives 40..61 and k_min gives 63..28. Both stay within six bits, and the split
// entries, 4 to 7, have nonzero top bits, so dropping those would show.
int k_scale(int j) { return 40 + j * 3; }
int k_min(int j) { return 63 - j * 5; }

TEST(Convert, Q4KAndQ5K) {
  for (DType t : {DType::Q4K, DType::Q5K}) {
    const bool five = t == DType::Q5K;
    Block q(five ? 176 : 144);
    q.half(0, 0.25f);
    q.half(2, 0.125f);
    pack_k4(q, 4, k_scale, k_min);
    const int qs = five ? 48 : 16;
    for (int e = 0; e < 256; ++e) {
      // Each 64 values take 32 bytes, the first half in the low nibbles. For Q5K value 100 has
      // quant 16: nibble 0, and the fifth bit in byte 20, bit 3. The result is 0.25 × 49 × 16 -
      // 0.125 × 48 = 190.
      const int p = e / 64, h = (e % 64) / 32, l = e % 32;
      const int v = quant(e, five ? 5 : 4);
      q.b[qs + 32 * p + l] |= static_cast<std::uint8_t>((v & 0xF) << (4 * h));
      if (five && (v & 16)) q.b[16 + l] |= static_cast<std::uint8_t>(1 << (2 * p + h));
    }
    expect_values(q.convert(t), [five](int e) {
      const int sub = e / 32;
      return 0.25f * static_cast<float>(k_scale(sub)) * static_cast<float>(quant(e, five ? 5 : 4)) -
             0.125f * static_cast<float>(k_min(sub));
    });
  }
}

TEST(Convert, Q6K) {
  Block q(210);
  q.half(208, 0.5f);
  // The scales are signed bytes from -70 to 65, so reading them as unsigned would break the first
  // eight sub-blocks.
  for (int s = 0; s < 16; ++s) q.b[192 + s] = static_cast<std::uint8_t>(static_cast<std::int8_t>(s * 9 - 70));
  for (int e = 0; e < 256; ++e) {
    const int n = e / 128, g = (e % 128) / 32, l = e % 32;
    const int v = quant(e, 6);
    // Value 100 has quant 16: its low nibble, 0, goes to the high half of byte 36 and its top
    // bits, 1, to bits 6-7 of byte 132. Sub-block 6 has scale -16, so the result is 0.5 × -16 ×
    // (16 - 32) = 128.
    q.b[64 * n + l + (g % 2) * 32] |= static_cast<std::uint8_t>((v & 0xF) << (4 * (g / 2)));
    q.b[128 + 32 * n + l] |= static_cast<std::uint8_t>((v >> 4) << (2 * g));
  }
  expect_values(q.convert(DType::Q6K), [](int e) {
    const int n = e / 128, g = (e % 128) / 32, l = e % 32;
    const int s = 8 * n + l / 16 + 2 * g;
    return 0.5f * static_cast<float>(s * 9 - 70) * static_cast<float>(quant(e, 6) - 32);
  });
}

TEST(Convert, HalfAndBfloatEdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint16_t bits;
    float value;
  };
  // Covers both zeros, the largest finite value, both ends of the subnormals, the smallest normal
  // value and the infinities.
  const Case halves[] = {
      {0x0000, 0.0f},         {0x8000, -0.0f},        {0x3C00, 1.0f},       {0xC000, -2.0f},
      {0x7BFF, 65504.0f},     {0x0400, 0x1p-14f},     {0x0001, 0x1p-24f},   {0x03FF, 0x3FFp-24f},
      {0x8001, -0x1p-24f},    {0x0200, 0x1p-15f},     {0x7C00, inf},        {0xFC00, -inf},
      {0x3555, 0x1.554p-2f},
  };
  for (const Case& c : halves) {
    const float got = qv::tensor::f16_to_f32(c.bits);
    // Compares bits because -0.0 == 0.0 holds for floats, and a lost sign would go unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.value)) << std::hex << c.bits;
  }
  // NaN keeps its sign and payload.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(qv::tensor::f16_to_f32(0x7E01)), 0x7FC02000u);
  // The payload moves up 13 bits, so 1 becomes 0x2000, and the quiet bit stays clear.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(qv::tensor::f16_to_f32(0xFC01)), 0xFF802000u);
  EXPECT_TRUE(std::isnan(qv::tensor::f16_to_f32(0x7C01)));
  // Every finite half survives a round trip through float.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    // An exponent of all ones means infinity or NaN. `h` is wider than 16 bits so that the loop
    // can reach 0x10000 and end.
    if ((h & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(qv::testing::f32_to_f16(qv::tensor::f16_to_f32(static_cast<std::uint16_t>(h))), h) << h;
  }
  EXPECT_EQ(qv::tensor::bf16_to_f32(0x3F80), 1.0f);
  EXPECT_EQ(qv::tensor::bf16_to_f32(0xFF80), -inf);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(qv::tensor::bf16_to_f32(0x0001)), 0x00010000u);
  // Rows of the plain types.
  const std::vector<float> values = {1.5f, -0.0f, 65504.0f, 0x1p-24f};
  for (DType t : {DType::F32, DType::F16, DType::BF16}) {
    const auto stored = qv::testing::encode(t, values);
    std::vector<float> y(values.size());
    qv::tensor::dequantize_row(t, stored.data(), y.data(), y.size());
    EXPECT_EQ(y[0], 1.5f);
    EXPECT_TRUE(std::signbit(y[1]));
    // 65504 needs eleven significant bits and BF16 has eight, so that value can't come back
    // exactly.
    if (t != DType::BF16) {
      EXPECT_EQ(y[2], 65504.0f);
      EXPECT_EQ(y[3], 0x1p-24f);
    }
  }
}

// A tensor with no elements has no storage: nothing is read or written, and its many empty rows
// cost nothing.
TEST(Convert, NoElements) {
  for (DType t : {DType::F32, DType::F16, DType::Q8_0}) qv::tensor::dequantize_row(t, nullptr, nullptr, 0);
  // The product is 0 elements, but a loop over the rows would make 2^50 passes and never finish in
  // practice.
  const qv::tensor::Shape shape{std::size_t{1} << 50, 0};
  const qv::tensor::Tensor out =
      qv::tensor::to_f32(qv::tensor::StoredTensor(DType::F32, shape, std::vector<std::byte>()));
  EXPECT_EQ(out.shape(), shape);
  EXPECT_EQ(out.size(), 0u);
}

}  // namespace
