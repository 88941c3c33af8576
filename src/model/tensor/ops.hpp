// The operations of the tensor library. Every operation checks its operands' shapes and fails
// with a message naming them; none reads outside its operands.
//
// Products run on a pool and split their work over output columns and rows, never over the
// reduction: a row's result is the same at any thread count and whichever rows come with it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "src/model/tensor/pool.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv::tensor {

// a (m × k) · bᵀ (b: n × k): m × n.
Result<Tensor> matmul_t(Pool& pool, const Tensor& a, const Tensor& b);
// The same into `out`, whose storage is reused when it already has the result's shape.
Result<void> matmul_t_into(Pool& pool, const Tensor& a, const Tensor& b, Tensor& out);
// a (m × k) · b (k × n): m × n.
Result<Tensor> matmul(Pool& pool, const Tensor& a, const Tensor& b);
// x (m × k) · wᵀ for a stored matrix w (n × k) of any type, from its blocks: m × n.
// Q8_0 multiplies 8-bit blocks of the activations with integer dot products; the other types
// convert one stored row at a time. Tolerance, against exact arithmetic on the stored values:
// Q8_0 within Σ_b (max|x| of block b / 254) · Σ_b |w| plus float rounding; the others within
// float rounding of a k-term sum.
Result<Tensor> matmul_stored(Pool& pool, const Tensor& x, const StoredTensor& w);
// x times the transpose of each of `ws`, in that order: each result is matmul_stored's, bit for
// bit. Q8_0 matrices share one quantization of x and one call on the pool.
Result<std::vector<Tensor>> matmul_stored_each(Pool& pool, const Tensor& x, std::span<const StoredTensor* const> ws);

// Rows of `table` (rows × d) picked by `ids`: ids.size() × d. An id past the rows fails.
Result<Tensor> gather_rows(const Tensor& table, std::span<const std::uint32_t> ids);

// Every row r (last axis, length d) to r / sqrt(mean(r²) + eps) ⊙ w, with w of length d.
Result<Tensor> rms_norm(const Tensor& x, const Tensor& w, float eps);
// Softmax over the last axis; −∞ entries give 0.
Result<Tensor> softmax(const Tensor& x);
// t / (1 + e^(−t)) element-wise.
Tensor silu(const Tensor& x);
// mul(silu(g), u), bit for bit, with the values spread over the pool.
Result<Tensor> silu_mul(Pool& pool, const Tensor& g, const Tensor& u);
// Element-wise sum and product of equal shapes, or with b broadcast along the last axis
// (b of one row).
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);

// x (A × B × C) with its first two axes swapped: B × A × C, contiguous.
Result<Tensor> swap_axes01(const Tensor& x);
// Entries [start, start + count) of x's first axis: count × the rest.
Result<Tensor> narrow0(const Tensor& x, std::size_t start, std::size_t count);
// Tensors of equal trailing shape joined along the first axis.
Result<Tensor> concat0(std::span<const Tensor> parts);
// Every value times s.
Tensor scale(const Tensor& x, float s);
// x (… × n × n) with `value` wherever mask (n × n, row-major) is nonzero, in every leading slice.
Result<Tensor> masked_fill(const Tensor& x, std::span<const std::uint8_t> mask, float value);

// Rotary embedding, half-split, of x (… × positions × head_dim) at positions 0 … positions−1,
// with rows of the tables (context × ceil(head_dim / 2)). Positions past the tables fail.
Result<Tensor> rope(const Tensor& x, const Tensor& cos, const Tensor& sin);

// The rotary tables: angle[p][k] = p · 1 / θ^((2k) / head_dim) for k < ceil(head_dim / 2), all
// in 32-bit floats; cos and sin of the angle table.
std::pair<Tensor, Tensor> rotary_tables(std::size_t context, std::size_t head_dim, float theta);

}  // namespace qv::tensor
