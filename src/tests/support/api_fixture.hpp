// A model folder for the model API's tests: a small random model with the real vocabulary
// size under the file name the server looks for, the real tokenizer.json, and small adapters.
// Crafted rows make chosen tokens certain: with `lead` (x, t), the embedding row of t is three
// times that of x and the blocks add nothing, so t is the most likely token after x (and after
// t itself).
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace qv::testing {

struct ApiFixture {
  std::uint32_t layers = 2;
  std::uint32_t d_model = 64;
  std::uint32_t heads = 4;
  std::uint32_t kv_heads = 2;
  std::uint32_t ffn = 96;
  std::uint32_t context = 80;
  std::uint64_t seed = 5;
  // Zero attention-output and feed-forward-down matrices, so every hidden state is the embedding.
  bool quiet_blocks = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leads;
  // Adapters "alpha" (q of block 0) and "beta" (every target of the last block).
  bool adapters = true;
};

inline constexpr std::uint32_t kRealVocab = 151936;

// The tokenizer of the reference tools, installed by scripts/install-deps.sh test.
std::filesystem::path reference_tokenizer(const std::filesystem::path& source_dir);

Result<void> write_api_fixture(const std::filesystem::path& folder, const std::filesystem::path& tokenizer,
                               const ApiFixture& fixture);

}  // namespace qv::testing
