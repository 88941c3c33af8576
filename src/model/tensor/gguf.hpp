// The GGUF reader: the header, the typed metadata, the tensor directory, and reading one tensor
// by name. A damaged or hostile file only ever gives an error: every length, count, dimension,
// offset and size is checked against the file's size, with overflow-checked arithmetic, before
// anything is allocated or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "src/model/tensor/dtype.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv::tensor {

// Where the reader's bytes come from: a file or, for tests and fuzzing, memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Exactly out.size() bytes at `offset`, or an error.
  virtual Result<void> read_at(std::uint64_t offset, std::span<std::byte> out) const = 0;
};

// An open file, read with pread; closed when dropped.
class GgufFile final : public ByteSource {
 public:
  static Result<GgufFile> open(const std::filesystem::path& path);
  GgufFile(GgufFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  GgufFile& operator=(GgufFile&& other) noexcept;
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;
  ~GgufFile() override;

  [[nodiscard]] std::uint64_t size() const override { return size_; }
  Result<void> read_at(std::uint64_t offset, std::span<std::byte> out) const override;

 private:
  GgufFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
  Result<void> read_at(std::uint64_t offset, std::span<std::byte> out) const override;

 private:
  std::span<const std::byte> bytes_;
};

// The GGUF metadata value types, numbered as in the file.
enum class GgufType : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
  String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

// "u8", "string", "array", ...
std::string_view gguf_type_name(GgufType type);

struct GgufValue;
struct GgufArray {
  GgufType element = GgufType::U8;
  std::vector<GgufValue> items;
  bool operator==(const GgufArray&) const;
};

struct GgufValue {
  using Variant = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                               std::int32_t, float, bool, std::string, GgufArray, std::uint64_t,
                               std::int64_t, double>;
  Variant value;
  // The variant's alternatives are in the order of the type numbers.
  [[nodiscard]] GgufType type() const { return static_cast<GgufType>(value.index()); }
  bool operator==(const GgufValue&) const = default;
};

struct GgufTensorInfo {
  std::string name;
  DType type = DType::F32;
  Shape shape;               // rows first: the directory's order reversed
  std::uint64_t offset = 0;  // from the start of the data section
  std::uint64_t bytes = 0;
};

class GgufDirectory {
 public:
  std::uint32_t version = 0;
  std::uint32_t alignment = 32;
  std::uint64_t data_offset = 0;                                  // in the file
  std::vector<std::pair<std::string, GgufValue>> metadata;        // file order
  std::vector<GgufTensorInfo> tensors;                            // file order

  [[nodiscard]] const GgufValue* find(std::string_view key) const;
  [[nodiscard]] const GgufTensorInfo* find_tensor(std::string_view name) const;

  // A key of exactly this type: none when the key is missing, the type error when it holds
  // another type. Nothing is converted.
  [[nodiscard]] Result<std::optional<std::uint32_t>> get_u32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<float>> get_f32(std::string_view key) const;

 private:
  friend Result<GgufDirectory> read_gguf(const ByteSource& source);
  std::map<std::string, std::size_t, std::less<>> key_index_;
  std::map<std::string, std::size_t, std::less<>> tensor_index_;
};

// Reads and checks the header, the metadata and the tensor directory. Versions 2 and 3.
Result<GgufDirectory> read_gguf(const ByteSource& source);

// The stored bytes of the tensor `name`: "cannot find tensor info for {}" when it is not in the
// directory.
Result<StoredTensor> read_tensor(const GgufDirectory& directory, const ByteSource& source, std::string_view name);

}  // namespace qv::tensor
