// A GGUF writer for tests, tools and benchmarks: every metadata value type (nested arrays too),
// any alignment, tensors made from values (F32, F16, BF16, Q8_0) or from given or random blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "src/model/tensor/dtype.hpp"
#include "src/model/tensor/gguf.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv::testing {

// Round to nearest even, as the file formats expect.
std::uint16_t f32_to_f16(float f);
std::uint16_t f32_to_bf16(float f);

// Values stored as `type` (F32, F16, BF16 or Q8_0); a row must be a whole number of blocks.
std::vector<std::byte> encode(tensor::DType type, const std::vector<float>& values);

// Random blocks of `type` for `values` values, with scales in a sane range (no NaN or
// infinity), so products stay finite: values within ±1 for the float types and Q8_0, block
// scales from 0.001 to 0.05 otherwise, both times `factor`.
std::vector<std::byte> random_blocks(tensor::DType type, std::size_t values, std::mt19937_64& rng, float factor = 1.0f);

// A rows × cols matrix of standard normal values.
tensor::Tensor random_matrix(std::size_t rows, std::size_t cols, std::mt19937_64& rng);

class GgufWriter {
 public:
  std::uint32_t version = 3;
  // Written as general.alignment unless 0 (then the default 32 is used and no key written).
  std::uint32_t alignment = 0;

  GgufWriter& kv(std::string key, tensor::GgufValue value);
  GgufWriter& u32(std::string key, std::uint32_t v) { return kv(std::move(key), tensor::GgufValue{v}); }
  GgufWriter& f32(std::string key, float v) { return kv(std::move(key), tensor::GgufValue{v}); }
  GgufWriter& str(std::string key, std::string v) { return kv(std::move(key), tensor::GgufValue{std::move(v)}); }

  // `shape` rows first (written fastest-first). `bytes` is the stored data.
  GgufWriter& tensor(std::string name, tensor::DType type, tensor::Shape shape, std::vector<std::byte> bytes);
  GgufWriter& tensor_values(std::string name, tensor::DType type, tensor::Shape shape, const std::vector<float>& values) {
    return tensor(std::move(name), type, std::move(shape), encode(type, values));
  }

  [[nodiscard]] std::vector<std::byte> bytes() const;
  void write(const std::filesystem::path& path) const;

  // Removes a key or tensor by name (for building damaged variants of a good file).
  GgufWriter& erase_key(std::string_view key);
  GgufWriter& erase_tensor(std::string_view name);

  struct Tensor {
    std::string name;
    tensor::DType type;
    tensor::Shape shape;
    std::vector<std::byte> bytes;
  };
  std::vector<std::pair<std::string, tensor::GgufValue>> metadata;
  std::vector<Tensor> tensors;
};

// Shapes of a small Qwen2-family model.
struct ModelShape {
  std::uint32_t layers = 2;
  std::uint32_t heads = 2;
  std::uint32_t kv_heads = 1;
  std::uint32_t d_model = 64;
  std::uint32_t ffn = 96;
  std::uint32_t context = 16;
  std::uint32_t vocab = 40;
  float eps = 1e-6f;
  float theta = 1000000.0f;
  tensor::DType projection = tensor::DType::Q8_0;
  tensor::DType embedding = tensor::DType::F32;
  bool tied = true;  // no output.weight
  // Multiplies the random matrices of the blocks (see random_blocks); norms and biases stay.
  float block_weight_factor = 1.0f;
};

// Metadata and every tensor of a model of `shape`, with random weights from `seed`.
GgufWriter model_writer(const ModelShape& shape, std::uint64_t seed = 1);

// A fresh temporary folder, removed when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qv::testing
