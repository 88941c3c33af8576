// Conversion of stored blocks to 32-bit floats, one row (a whole number of blocks) at a time.
#pragma once

#include <cstddef>

#include "src/model/tensor/dtype.hpp"

namespace qv::tensor {

// Converts `values` values (a whole number of blocks of `type`) stored at `src` into `dst`.
void dequantize_row(DType type, const std::byte* src, float* dst, std::size_t values);

}  // namespace qv::tensor
