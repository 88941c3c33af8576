// The safetensors reader: an 8-byte little-endian header length, a JSON header naming each
// tensor's element type, shape and byte range, then the data. A damaged or hostile file only
// ever gives an error: the header length is bounded by the file and a ceiling, the JSON is read
// with a nesting limit and no repeated key, and the byte ranges must match their shapes exactly
// and cover the data in order, without gaps or overlaps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "src/model/tensor/buffer.hpp"
#include "src/model/tensor/gguf.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv::tensor {

// The element types this reader takes; each converts to 32-bit floats.
enum class SafeDType { F64, F32, F16, BF16 };

// "F64", "F32", "F16", "BF16": the names the header uses.
std::string_view safe_dtype_name(SafeDType type);

struct SafetensorsEntry {
  std::string name;
  SafeDType type = SafeDType::F32;
  Shape shape;               // as in the header; [] is a single value
  std::uint64_t begin = 0;   // byte range in the data section
  std::uint64_t end = 0;
};

class Safetensors {
 public:
  // The tensors in ascending byte order of their names.
  [[nodiscard]] const std::vector<SafetensorsEntry>& tensors() const { return tensors_; }
  [[nodiscard]] const SafetensorsEntry* find(std::string_view name) const;

  // The tensor's values converted to 32-bit floats, in its shape. "no tensor named {}" when it
  // is missing.
  [[nodiscard]] Result<Tensor> to_f32(std::string_view name) const;
  // The same, but only for a tensor stored as F32: "tensor {} is stored as {}, not F32".
  [[nodiscard]] Result<Tensor> f32_exact(std::string_view name) const;

 private:
  friend Result<Safetensors> read_safetensors(const ByteSource& source);
  std::vector<SafetensorsEntry> tensors_;
  Buffer<std::byte> data_;
};

// The most header bytes a file may declare.
inline constexpr std::uint64_t kSafetensorsMaxHeader = 100ull << 20;
// The deepest nesting of arrays and objects the header may use.
inline constexpr int kSafetensorsMaxDepth = 64;

// Checks the header and reads the whole data section into memory.
Result<Safetensors> read_safetensors(const ByteSource& source);
Result<Safetensors> read_safetensors(const std::filesystem::path& path);

}  // namespace qv::tensor
