// The inner loops of the products, in an AVX2+FMA form and a scalar form that give the same
// bits. Internal to the library: the operations in ops.hpp choose and call them.
//
// f32 tile: up to kRows rows of A against one packed panel of kPanel outputs. The panel holds,
// for every k, the kPanel values B[j][k] side by side (zero past the last output). Every
// result is c = fma(a[k], b[k], c) for k = 0, 1, …, from c = 0: one order in every tile shape.
//
// Q8_0 tile: up to kQRows rows of 8-bit activation blocks against one stored Q8_0 row. Per
// block, eight exact integer partial sums (lane l covers values 4l … 4l + 3) are each added
// as acc[l] = fma(partial · dx, dw, acc[l]); the eight lanes are summed in a fixed tree. The
// AVX2 form forms the partials with sign tricks and 16-bit pair sums; the VNNI form with
// 4-byte dot products of the activations offset by 128, started from −128 · Σw of the lane.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::tensor::kernels {

inline constexpr std::size_t kRows = 6;
inline constexpr std::size_t kPanel = 16;
inline constexpr std::size_t kQRows = 4;

// Activations quantized to 8-bit blocks of 32: one scale per block.
struct QuantRow {
  const std::int8_t* q;   // k values
  const std::uint8_t* u;  // the same values plus 128
  const float* d;         // k / 32 scales
};

// Whether the AVX2 forms run (the processor has AVX2 and FMA, and tests did not force the
// scalar forms).
bool use_avx2();
// Whether the VNNI form of the Q8_0 tile runs (AVX2 forms on, and the processor has AVX-VNNI).
bool use_vnni();

// `out` receives rows × kPanel results.
void f32_tile_avx2(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out);
void f32_tile_scalar(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out);

// One stored Q8_0 row (k / 32 blocks of 34 bytes) against `rows` activation rows; `out[i]`.
void q8_tile_avx2(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                  float* out);
// `bias`: per block, eight lanes of −128 · Σw over the lane's four weights (q8_lane_bias_vnni).
void q8_tile_vnni(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw,
                  const std::int32_t* bias, std::size_t k, float* out);
void q8_lane_bias_vnni(const std::uint8_t* w, std::size_t k, std::int32_t* bias);
void q8_tile_scalar(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                    float* out);

}  // namespace qv::tensor::kernels
