/*
 * Builds tensors whose value count agrees with their shape, and widens stored block rows to
 * floats. A shape whose count overflows yields an empty buffer in the constructors and an error in
 * reshaping.
 */
#include "src/model/tensor/tensor.hpp"

#include "src/model/tensor/text.hpp"

#include "src/model/tensor/convert.hpp"

namespace qv::tensor {

std::string shape_text(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

std::optional<std::size_t> element_count(const Shape& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    // Stops at the first overflow, even if a zero follows: with a 64-bit size, [2^40, 2^40, 0]
    // gives none but [0, 2^40, 2^40] gives 0.
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

Tensor::Tensor(Shape shape) : shape_(std::move(shape)), data_(Buffer<float>::zeros(element_count(shape_).value_or(0))) {}

Tensor::Tensor(Shape shape, const std::vector<float>& values) : shape_(std::move(shape)), data_(values) {
  // On a mismatch the values win: shape [2, 3] with 4 values becomes [4].
  if (element_count(shape_).value_or(0) != data_.size()) shape_ = {data_.size()};
}

Tensor Tensor::uninitialized(Shape shape) {
  Tensor t;
  // The count must be taken before the shape is moved from.
  t.data_ = Buffer<float>(element_count(shape).value_or(0));
  t.shape_ = std::move(shape);
  return t;
}

Result<Tensor> Tensor::reshaped(Shape shape) const& {
  Tensor copy = *this;
  return std::move(copy).reshaped(std::move(shape));
}

Result<Tensor> Tensor::reshaped(Shape shape) && {
  // An overflowing shape has no count, which compares unequal to every size.
  if (element_count(shape) != data_.size()) {
    return fail(fmt("cannot reshape {} to {}", shape_text(shape_), shape_text(shape)));
  }
  Tensor out;
  out.shape_ = std::move(shape);
  out.data_ = std::move(data_);
  return out;
}

std::size_t StoredTensor::rows() const {
  std::size_t n = 1;
  // Writing i + 1 avoids wrapping for an empty shape, which counts as one row.
  for (std::size_t i = 0; i + 1 < shape_.size(); ++i) n *= shape_[i];
  return n;
}

Tensor to_f32(const StoredTensor& stored) {
  Tensor out = Tensor::uninitialized(stored.shape());
  // With no elements there is nothing to convert, however many empty rows the shape counts.
  if (out.size() == 0) return out;
  const std::size_t cols = stored.cols();
  for (std::size_t r = 0; r < stored.rows(); ++r) {
    dequantize_row(stored.type(), stored.row(r), out.data() + r * cols, cols);
  }
  return out;
}

}  // namespace qv::tensor
