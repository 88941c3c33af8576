// A safetensors writer for tests: tensors from values (F64, F32, F16, BF16) or from raw bytes
// under any element type name, laid out one after another in the order given; and the framing
// of any header text and data, for damaged files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv::testing {

// The 8-byte little-endian length of `header`, the header, then `data`.
std::vector<std::byte> safetensors_file(std::string_view header, std::span<const std::byte> data);

class SafetensorsWriter {
 public:
  // `values` stored as `dtype`: "F64", "F32", "F16" or "BF16".
  SafetensorsWriter& tensor(std::string name, std::string dtype, tensor::Shape shape, const std::vector<float>& values);
  SafetensorsWriter& raw(std::string name, std::string dtype, tensor::Shape shape, std::vector<std::byte> bytes);
  SafetensorsWriter& metadata(std::string key, std::string value);

  // The JSON header, entries in the order given (a name given twice is written twice).
  [[nodiscard]] std::string header() const;
  [[nodiscard]] std::vector<std::byte> bytes() const;
  Result<void> write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::string dtype;
    tensor::Shape shape;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> metadata_;
  std::vector<std::byte> data_;
};

}  // namespace qv::testing
