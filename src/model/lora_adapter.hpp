// A LoRA adapter: low-rank updates (A, B) for some projections of some blocks, with one scale.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "src/model/tensor/tensor.hpp"

namespace qv {

// The projections an adapter can update, by number: q 0, k 1, v 2, o 3, gate 4, up 5, down 6.
inline constexpr std::size_t kLoraTargets = 7;

struct LoraPair {
  tensor::Tensor a;  // rank × in
  tensor::Tensor b;  // out × rank
};

// One block's slots, one per target number.
using LoraBlock = std::array<std::optional<LoraPair>, kLoraTargets>;

struct LoraAdapter {
  std::string name;
  std::vector<std::string> targets;  // the targets with at least one pair, in target order
  std::uint64_t rank = 0;
  double alpha_over_rank = 0;
  std::uint64_t layers = 0;  // blocks with at least one pair
  std::uint64_t params = 0;  // elements of every A and B
  std::vector<LoraBlock> table;  // one entry per block of the model
};

struct Qwen2Model;

// The target names in target-number order.
inline constexpr std::array<const char*, kLoraTargets> kLoraTargetNames = {"q", "k", "v", "o", "gate", "up", "down"};

// Every `*.safetensors` of `folder` in byte order of the names, each checked against the model
// and appended to its adapter list. No folder is no adapter; the first failure ends the call,
// leaving the adapters before it loaded. The result is the names loaded, in order.
Result<std::vector<std::string>> load_adapters(Qwen2Model& model, const std::filesystem::path& folder);

// One adapter file, appended to the model's list under `name`.
Result<void> load_adapter(Qwen2Model& model, const std::filesystem::path& path, const std::string& name);

}  // namespace qv
