// The loaded Qwen2-family model: its report (`ModelInfo`), its float matrices and tables, and
// every block's projections in the block format the GGUF file stores them in. Built once at
// start-up by `load_model` and only read afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "src/model/lora_adapter.hpp"
#include "src/model/tokenizer/tokenizer.hpp"
#include "src/model/tensor/gguf.hpp"
#include "src/model/tensor/pool.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv {

// What answers report about the model.
struct ModelInfo {
  std::string name;   // the caller's display name
  std::string quant;  // storage type of token_embd.weight: "Q8_0", "F32", "Q4K", ...
  std::uint32_t n_layers = 0;
  std::uint32_t n_heads = 0;
  std::uint32_t n_kv_heads = 0;
  std::uint32_t d_model = 0;
  std::uint32_t vocab_size = 0;
  bool operator==(const ModelInfo&) const = default;
};

// One block's weights: projections in their stored type, biases and norms as floats.
struct LayerWeights {
  tensor::StoredTensor q, k, v;
  tensor::Tensor q_bias, k_bias, v_bias;
  tensor::StoredTensor o;
  tensor::Tensor attn_norm;
  tensor::StoredTensor gate, down, up;
  tensor::Tensor ffn_norm;
};

struct Qwen2Model {
  ModelInfo info;
  std::uint32_t head_dim = 0;
  std::uint32_t ffn_len = 0;
  std::uint32_t context_length = 0;
  float rms_eps = 0;
  float rope_theta = 0;
  // vocab_size × d_model. `output` is the same object as `embedding` when the file has no
  // output.weight or stores the embedding's bytes again.
  std::shared_ptr<const tensor::Tensor> embedding;
  std::shared_ptr<const tensor::Tensor> output;
  tensor::Tensor final_norm;
  tensor::Tensor cos, sin;  // context_length × ceil(head_dim / 2)
  std::vector<LayerWeights> layers;
  // Loaded at start-up after the model, in file order; an adapter's position is its number.
  std::vector<LoraAdapter> adapters;
  // The threads every product of this model runs on; joined when the last holder drops it.
  std::shared_ptr<tensor::Pool> pool;
  // The tokenizer read beside the model file; set by load_model, none after from_gguf alone.
  std::shared_ptr<const Tokenizer> tokenizer;
};

// Builds the model from a parsed directory and the open file it came from; tensor data is
// copied into memory, nothing of the file is kept.
Result<Qwen2Model> from_gguf(const tensor::GgufDirectory& directory, const tensor::ByteSource& file, std::string name);

// Reads the model file, then the tokenizer file, into a model named `name`. A tokenizer that
// can't be loaded fails with the tokenizer's own error.
Result<Qwen2Model> load_model(const std::filesystem::path& model_path, const std::filesystem::path& tokenizer_path,
                              std::string name);

}  // namespace qv
