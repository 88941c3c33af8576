/*
 * Answers questions about storage types from one switch: the name and both block-size functions
 * read the same Layout, so for a given type the three belong together.
 */
#include "src/model/tensor/dtype.hpp"

namespace qv::tensor {

namespace {
struct Layout {
  std::string_view name;
  std::size_t values;
  std::size_t bytes;
};

Layout layout(DType type) {
  switch (type) {
    case DType::F32: return {"F32", 1, 4};
    case DType::F16: return {"F16", 1, 2};
    case DType::BF16: return {"BF16", 1, 2};
    // 64 Q4_0 values are two blocks, so row_bytes gives 64 / 32 * 18 = 36.
    case DType::Q4_0: return {"Q4_0", 32, 18};
    case DType::Q4_1: return {"Q4_1", 32, 20};
    case DType::Q5_0: return {"Q5_0", 32, 22};
    case DType::Q5_1: return {"Q5_1", 32, 24};
    case DType::Q8_0: return {"Q8_0", 32, 34};
    case DType::Q8_1: return {"Q8_1", 32, 36};
    case DType::Q2K: return {"Q2K", 256, 84};
    case DType::Q3K: return {"Q3K", 256, 110};
    case DType::Q4K: return {"Q4K", 256, 144};
    case DType::Q5K: return {"Q5K", 256, 176};
    case DType::Q6K: return {"Q6K", 256, 210};
    case DType::Q8K: return {"Q8K", 256, 292};
  }
  // Reached only by a value outside the enum; one value per block keeps divisions by block_values
  // defined.
  return {"?", 1, 1};
}
}  // namespace

std::optional<DType> dtype_from_number(std::uint32_t number) {
  // The type numbers have gaps (4 and 5, for instance), so a number counts as known only if it is
  // found in this list.
  for (DType t : kAllTypes) {
    if (static_cast<std::uint32_t>(t) == number) return t;
  }
  return std::nullopt;
}

std::string_view dtype_name(DType type) { return layout(type).name; }
std::size_t block_values(DType type) { return layout(type).values; }
std::size_t block_bytes(DType type) { return layout(type).bytes; }

}  // namespace qv::tensor
