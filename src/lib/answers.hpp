// The tokenize and next-token answers: a prompt's tokens, the next-token distribution (the ten
// most likely tokens with probability and logit, and the entropy), the five most likely after
// every position, and the distribution under an adapter with a short greedy continuation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "src/model/forward.hpp"
#include "src/model/qwen2_model.hpp"

namespace qv {

inline constexpr std::size_t kMaxPromptTokens = 48;
inline constexpr std::size_t kMaxPromptChars = 600;
inline constexpr std::uint64_t kMaxGenerate = 24;
inline constexpr double kMaxLoraStrength = 2.0;
inline constexpr std::size_t kTopCount = 10;
inline constexpr std::size_t kEveryCount = 5;
inline constexpr std::uint32_t kEndOfText = 151643;

struct TokenEntry {
  std::uint32_t id = 0;
  std::string text;
};

struct TopEntry {
  std::uint32_t id = 0;
  std::string text;
  float p = 0;
  std::optional<float> logit;  // in `top`, not in `every`
};

struct NextDistribution {
  std::vector<TopEntry> top;  // most likely first
  float entropy = 0;
};

struct NextAnswer {
  std::vector<TokenEntry> tokens;
  NextDistribution next;
};

struct EveryAnswer {
  std::vector<TokenEntry> tokens;
  NextDistribution next;
  std::vector<std::vector<TopEntry>> every;  // one list per prompt position
};

struct SteeredAnswer {
  std::vector<TokenEntry> tokens;
  NextDistribution next;
  std::optional<std::string> text;  // none when nothing was to be generated
};

// The indices of the k largest values, largest first, under IEEE 754 totalOrder (a NaN with
// the sign bit clear above +inf, -0 below +0). Selects in one pass; the row is never sorted.
std::vector<std::uint32_t> top_k(std::span<const float> values, std::size_t k);

// m + ln Σ exp(x - m) in 32-bit floats, summed in index order; m the largest value, NaN left out.
float log_sum_exp(std::span<const float> row);

// The tokenizer's text of one id, special tokens kept.
std::string token_text(const Qwen2Model& model, std::uint32_t id);

std::vector<TokenEntry> token_entries(const Qwen2Model& model, std::span<const std::uint32_t> ids);

Result<std::vector<TokenEntry>> tokenize_prompt(const Qwen2Model& model, std::string_view prompt);
// "prompt is empty", "prompt is {} tokens; the limit is {}".
Result<std::vector<std::uint32_t>> encode_prompt(const Qwen2Model& model, std::string_view prompt);
NextDistribution next_distribution(const Qwen2Model& model, std::span<const float> logits);
Result<NextAnswer> predict_next(const Qwen2Model& model, std::span<const std::uint32_t> ids,
                                const AdapterChoice& adapter);

Result<NextAnswer> next_token(const Qwen2Model& model, std::string_view prompt);
Result<EveryAnswer> next_token_every(const Qwen2Model& model, std::string_view prompt);
// `strength` already rounded to two decimals by the caller.
Result<SteeredAnswer> next_token_steered(const Qwen2Model& model, std::string_view prompt,
                                         const std::optional<std::string>& adapter, double strength,
                                         std::uint64_t generate);
const std::vector<LoraAdapter>& list_adapters(const Qwen2Model& model);

// The answers' values; keys come out in byte order.
Json top_entry_json(const TopEntry& entry);
Json tokens_json(const std::vector<TokenEntry>& tokens);
Json next_json(const NextDistribution& next);
std::string tokenize_answer_json(const std::vector<TokenEntry>& tokens);
std::string next_answer_json(const NextAnswer& answer);
std::string every_answer_json(const EveryAnswer& answer);
std::string steered_answer_json(const SteeredAnswer& answer, const std::optional<std::string>& adapter,
                                double strength);

}  // namespace qv
