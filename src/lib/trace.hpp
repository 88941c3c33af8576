// The interp-trace/1 record of one prompt: its tokens, the next-token distribution, a logit
// lens over every hidden state and position, the residual stream's norms, and optionally every
// attention pattern as bytes of its lower triangle in base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "src/lib/answers.hpp"

namespace qv {

struct LensLayer {
  std::uint32_t layer = 0;
  std::vector<std::vector<TopEntry>> positions;  // per position, the 5 most likely, no logit
  std::vector<float> final_token_p;              // per position
};

struct TraceRecord {
  ModelInfo model;
  std::string source;
  std::string prompt;
  std::vector<TokenEntry> tokens;
  NextDistribution next;
  std::vector<LensLayer> logit_lens;             // n_layers + 1
  std::vector<std::vector<float>> residual_norm;  // n_layers + 1 of n
  std::optional<std::vector<std::vector<std::string>>> attention;  // blocks × heads
};

// One row of lens logits: its log-sum-exp, its ten highest ids and the final token's logit.
struct LensRowStats {
  float lse = 0;
  std::vector<std::uint32_t> top;
  float final_logit = 0;
};
LensRowStats lens_row_stats(std::span<const float> row, std::uint32_t final_token);

// One head's n × n probabilities as "u8-lower-tri-base64": rows 0 … n-1, columns 0 … i, each
// value clamped to [0, 1] and scaled to 255 with halves rounded away from zero (NaN is 0).
std::string encode_attention(const float* probs, std::size_t n);

// `lens_group` other than 0 forces the hidden states taken per lens product (for tests);
// 0 takes 256 div n of them, at least one.
Result<TraceRecord> trace_prompt(const Qwen2Model& model, std::string_view prompt, bool attention,
                                 std::string_view source, std::size_t lens_group = 0);

// The record written field by field in its own order, floats as the shortest text of the float.
std::string trace_json(const TraceRecord& record);

}  // namespace qv
