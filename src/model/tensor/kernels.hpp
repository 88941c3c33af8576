// The inner loops of the products, in AVX-512, AVX2+FMA and scalar forms that give the same
// bits. Internal to the library: the operations in ops.hpp choose and call them.
//
// f32 tile: up to kRows rows of A against one packed panel of kPanel outputs. The panel holds,
// for every k, the kPanel values B[j][k] side by side (zero past the last output). Every
// result is c = fma(a[k], b[k], c) for k = 0, 1, …, from c = 0: one order in every tile shape.
// The AVX-512 form takes up to kWideRows rows against one or two panels side by side.
//
// Q8_0 tile: up to kQRows rows of 8-bit activation blocks against one stored Q8_0 row. Per
// block, eight exact integer partial sums (lane l covers values 4l … 4l + 3) are each added
// as acc[l] = fma(partial · dx, dw, acc[l]); the eight lanes are summed in a fixed tree. The
// AVX2 form forms the partials with sign tricks and 16-bit pair sums; the VNNI form with
// 4-byte dot products of the activations offset by 128, started from −128 · Σw of the lane.
// The AVX-512 form does the same on 64-byte registers, two stored rows to a register: it takes
// the stored rows in pairs, packed by q8_pack_pair_avx512.
//
// Quantizing an activation block: d = max|v| / 127, q = clamp(nearbyint(v · (1 / d))) to
// ±127; a block with a value that is not finite gets d = NaN and q = 0. Both forms give the
// same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::tensor::kernels {

inline constexpr std::size_t kRows = 6;
inline constexpr std::size_t kPanel = 16;
inline constexpr std::size_t kQRows = 4;
inline constexpr std::size_t kWideRows = 12;
inline constexpr std::size_t kWideQRows = 6;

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
// Whether the AVX-512 forms run (AVX2 forms on, and the processor has AVX-512 F, BW, VL and
// VNNI, and tests did not cap the forms lower).
bool use_avx512();

// One row of k values (a multiple of 32) as 8-bit blocks: k bytes of q, k bytes of q + 128,
// k / 32 scales.
void quantize_row_avx2(const float* v, std::size_t k, std::int8_t* q, std::uint8_t* u, float* d);
void quantize_row_scalar(const float* v, std::size_t k, std::int8_t* q, std::uint8_t* u, float* d);

// `out` receives rows × kPanel results.
void f32_tile_avx2(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out);
void f32_tile_scalar(const float* const* a, std::size_t rows, const float* panel, std::size_t k, float* out);
// Up to kWideRows rows against `panels` (1 or 2) panels that follow each other (k × kPanel
// each), over k0 … k1 - 1: `out` holds rows × panels · kPanel results, a row's outputs side by
// side, those of 0 … k0 - 1 on entry (ignored when k0 is 0) and those of 0 … k1 - 1 on return;
// or, with `to`, the results of row r go to to + r · stride instead.
void f32_tile_avx512(const float* const* a, std::size_t rows, const float* panel, std::size_t panels, std::size_t k,
                     std::size_t k0, std::size_t k1, float* out, float* to = nullptr, std::size_t stride = 0);

// The panel of `width` (at most kPanel) rows of k values, zeros past them.
void f32_pack_avx512(const float* const* src, std::size_t width, std::size_t k, float* panel);

// One stored Q8_0 row (k / 32 blocks of 34 bytes) against `rows` activation rows; `out[i]`.
void q8_tile_avx2(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                  float* out);
// `bias`: per block, eight lanes of −128 · Σw over the lane's four weights (q8_lane_bias_vnni).
void q8_tile_vnni(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw,
                  const std::int32_t* bias, std::size_t k, float* out);
void q8_lane_bias_vnni(const std::uint8_t* w, std::size_t k, std::int32_t* bias);
// Two stored Q8_0 rows (the second may repeat the first) packed for the AVX-512 tile: per
// block, the 32 quants of each row, the lane sums −128 · Σw of each, and each row's scale eight
// times. `pair` holds q8_pair_bytes(k) bytes, 64-byte aligned.
std::size_t q8_pair_bytes(std::size_t k);
void q8_pack_pair_avx512(const std::uint8_t* w0, const std::uint8_t* w1, std::size_t k, std::byte* pair);
// Up to kWideQRows activation rows against `pairs` (1 or 2) packed pairs that follow each
// other, over blocks [b0, b1) of the k / 32. `lanes` carries the rows × pairs × 16 lanes from
// block to block (zero before the first block); with `out`, the last call writes rows × 2 · pairs
// results, a row's outputs side by side, in place of the lanes.
void q8_tile_avx512(const QuantRow* x, std::size_t rows, const std::byte* pair, std::size_t pairs, std::size_t k,
                    std::size_t b0, std::size_t b1, float* lanes, float* out);
void q8_tile_scalar(const QuantRow* x, std::size_t rows, const std::uint8_t* w, const float* dw, std::size_t k,
                    float* out);

}  // namespace qv::tensor::kernels
