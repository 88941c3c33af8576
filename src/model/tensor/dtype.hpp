// The storage types of tensors: their numbers in GGUF files, their names, their block sizes,
// and the conversion of half-precision and bfloat16 values to 32-bit floats.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace qv::tensor {

// The numbers are those of the GGUF tensor directory.
enum class DType : std::uint32_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q5_0 = 6,
  Q5_1 = 7,
  Q8_0 = 8,
  Q8_1 = 9,
  Q2K = 10,
  Q3K = 11,
  Q4K = 12,
  Q5K = 13,
  Q6K = 14,
  Q8K = 15,
  BF16 = 30,
};

// Every type this library reads, in number order.
inline constexpr DType kAllTypes[] = {DType::F32,  DType::F16,  DType::Q4_0, DType::Q4_1, DType::Q5_0,
                                      DType::Q5_1, DType::Q8_0, DType::Q8_1, DType::Q2K,  DType::Q3K,
                                      DType::Q4K,  DType::Q5K,  DType::Q6K,  DType::Q8K,  DType::BF16};

// The type of a directory's type number, or none for a number this library does not know.
std::optional<DType> dtype_from_number(std::uint32_t number);

// "F32", "Q8_0", "Q4K", ...
std::string_view dtype_name(DType type);

// Values per block (1 for the plain float types) and bytes per block.
std::size_t block_values(DType type);
std::size_t block_bytes(DType type);

// Bytes of `values` values; `values` must be a whole number of blocks.
inline std::size_t row_bytes(DType type, std::size_t values) {
  return values / block_values(type) * block_bytes(type);
}

// IEEE half precision to float, exact for every input (subnormals, infinities, NaN payloads).
inline float f16_to_f32(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0x1Fu) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the mantissa up until its leading one is the implicit bit.
    std::uint32_t e = 113;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mant & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

inline float bf16_to_f32(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// Little-endian loads from unaligned storage.
inline std::uint16_t load_u16(const std::byte* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline float load_f32(const std::byte* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace qv::tensor
