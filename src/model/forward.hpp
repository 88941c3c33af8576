// The Qwen2 forward pass over one prompt's ids, with an optional LoRA adapter, and the
// next-token logits of any of its hidden states.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "src/model/qwen2_model.hpp"

namespace qv {

// An adapter number (position in the model's adapter list) and its strength.
struct AdapterPick {
  std::size_t number = 0;
  double strength = 0;
};
using AdapterChoice = std::optional<AdapterPick>;

struct ForwardOutput {
  // n_layers + 1 matrices of positions × d_model: the embedding, then the residual stream
  // after every block, none with the final norm.
  std::vector<tensor::Tensor> hidden_states;
  // With capture: one heads × positions × positions tensor of probabilities per block.
  std::vector<tensor::Tensor> attentions;
};

// `ids` at least one; fails before computing anything when the model's shapes can't be run
// or the adapter number is not loaded.
Result<ForwardOutput> forward(const Qwen2Model& model, std::span<const std::uint32_t> ids, bool capture_attention,
                              const AdapterChoice& adapter);

// rows × d_model → rows × vocab_size: the final norm, then the product with the output matrix.
Result<tensor::Tensor> logits_from_hidden(const Qwen2Model& model, const tensor::Tensor& hidden);

// out + scale · ((input · Aᵀ) · Bᵀ) when `block` has a pair for `target`, else out unchanged.
Result<tensor::Tensor> lora_delta(tensor::Pool& pool, tensor::Tensor out, const tensor::Tensor& input,
                                  const LoraBlock* block, double scale, std::size_t target);

}  // namespace qv
