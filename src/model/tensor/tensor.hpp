// The library's two kinds of tensor: `Tensor`, 32-bit floats, contiguous in row-major order
// (the last dimension varies fastest), and `StoredTensor`, a matrix or vector kept in the block
// format in which a model file stores it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "src/model/tensor/buffer.hpp"
#include "src/model/tensor/dtype.hpp"

namespace qv::tensor {

using Shape = std::vector<std::size_t>;

// "[2, 3]"
std::string shape_text(const Shape& shape);

// The number of values of `shape`, or none when it overflows.
std::optional<std::size_t> element_count(const Shape& shape);

class Tensor {
 public:
  Tensor() = default;
  // Zero-filled.
  explicit Tensor(Shape shape);
  Tensor(Shape shape, const std::vector<float>& values);
  // Values left unset, for operations that write every one of them.
  static Tensor uninitialized(Shape shape);

  [[nodiscard]] const Shape& shape() const { return shape_; }
  [[nodiscard]] std::size_t rank() const { return shape_.size(); }
  [[nodiscard]] std::size_t dim(std::size_t i) const { return shape_[i]; }
  [[nodiscard]] std::size_t size() const { return data_.size(); }
  [[nodiscard]] float* data() { return data_.data(); }
  [[nodiscard]] const float* data() const { return data_.data(); }
  [[nodiscard]] const Buffer<float>& values() const { return data_; }
  // Row r of a matrix (rank 2).
  [[nodiscard]] const float* row(std::size_t r) const { return data_.data() + r * shape_.back(); }
  [[nodiscard]] float* row(std::size_t r) { return data_.data() + r * shape_.back(); }

  // Same values under another shape of the same size.
  [[nodiscard]] Result<Tensor> reshaped(Shape shape) const&;
  [[nodiscard]] Result<Tensor> reshaped(Shape shape) &&;

 private:
  Shape shape_;
  Buffer<float> data_;
};

class StoredTensor {
 public:
  StoredTensor() = default;
  // `bytes` must hold exactly the stored size of `shape` in `type` (rows first; the last
  // dimension a whole number of blocks).
  StoredTensor(DType type, Shape shape, Buffer<std::byte> bytes)
      : type_(type), shape_(std::move(shape)), bytes_(std::move(bytes)) {}
  StoredTensor(DType type, Shape shape, const std::vector<std::byte>& bytes)
      : StoredTensor(type, std::move(shape), Buffer<std::byte>(bytes)) {}

  [[nodiscard]] DType type() const { return type_; }
  [[nodiscard]] const Shape& shape() const { return shape_; }
  [[nodiscard]] const Buffer<std::byte>& bytes() const { return bytes_; }
  // For a matrix (rank 2): rows, values per row, bytes per row. A vector is one row.
  [[nodiscard]] std::size_t rows() const;
  [[nodiscard]] std::size_t cols() const { return shape_.empty() ? 1 : shape_.back(); }
  [[nodiscard]] std::size_t row_size() const { return row_bytes(type_, cols()); }
  [[nodiscard]] const std::byte* row(std::size_t r) const { return bytes_.data() + r * row_size(); }

 private:
  DType type_ = DType::F32;
  Shape shape_;
  Buffer<std::byte> bytes_;
};

// Every value converted to a 32-bit float, same shape.
Tensor to_f32(const StoredTensor& stored);

}  // namespace qv::tensor
