/*
 * Answers prompt questions in two stages: model work that fills plain structs, then functions that
 * turn those structs into JSON text. A prompt is encoded and checked against the limits, run
 * through the forward pass, and its final hidden states become logits, from which the
 * probabilities, entropy and top tokens are derived. Errors travel back as Result values, each
 * step returning at the first failure. The model is only read, so nothing is kept here between
 * calls.
 */
#include "src/lib/answers.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "src/lib/answer_json.hpp"
#include "src/lib/white_space.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/text.hpp"

namespace qv {

namespace {

using tensor::fmt;

// The totalOrder key: the bit pattern as a signed number, the other 31 bits inverted when the
// sign bit is set. A larger key is a larger value.
std::int32_t order_key(float v) {
  // Negative floats grow in magnitude as their bits grow, so without the flip -2 would rank above
  // -1. With it, -0.0 (0x80000000) becomes -1, just below the key 0 of +0.0.
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

float largest(std::span<const float> row) {
  // An empty row leaves minus infinity; a NaN fails the comparison and is passed over.
  float m = -std::numeric_limits<float>::infinity();
  for (float x : row)
    if (x > m) m = x;
  return m;
}

// Narrows to the last position before the output product, so the vocabulary-wide multiplication
// runs for one row instead of for every position.
Result<tensor::Tensor> last_row_logits(const Qwen2Model& model, const ForwardOutput& out) {
  const tensor::Tensor& last = out.hidden_states.back();
  auto row = tensor::narrow0(last, last.dim(0) - 1, 1);
  if (!row) return std::unexpected(row.error());
  return logits_from_hidden(model, *row);
}

}  // namespace

std::vector<std::uint32_t> top_k(std::span<const float> values, std::size_t k) {
  k = std::min(k, values.size());
  // A buffer of the k largest so far, largest first; equal values keep the order they came in.
  std::vector<std::uint32_t> best;
  std::vector<std::int32_t> keys;
  // One slot more than k, because a new entry is inserted before the smallest one is dropped.
  best.reserve(k + 1);
  keys.reserve(k + 1);
  if (k == 0) return best;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int32_t key = order_key(values[i]);
    // An equal key arriving late does not displace an earlier one. With k = 2 over {1, 3, 2, 3},
    // best goes [0], [1,0], [1,2], [1,3]: the second 3 lands behind the first and pushes out the
    // 2.
    if (best.size() == k && key <= keys.back()) continue;
    std::size_t at = keys.size();
    while (at > 0 && keys[at - 1] < key) --at;
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), key);
    best.insert(best.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint32_t>(i));
    if (best.size() > k) {
      keys.pop_back();
      best.pop_back();
    }
  }
  return best;
}

float log_sum_exp(std::span<const float> row) {
  const float m = largest(row);
  float s = 0.0f;
  // Subtracting the maximum makes the largest term exp(0) = 1; exp(100) itself would overflow a
  // float. For {100, 100} the sum is 2 and the result about 100.69.
  for (float x : row) s += std::exp(x - m);
  return m + std::log(s);
}

std::string token_text(const Qwen2Model& model, std::uint32_t id) {
  // A model without a tokenizer gives empty text rather than an error, so predict_next works on
  // bare ids.
  return model.tokenizer ? model.tokenizer->decode(id) : std::string();
}

std::vector<TokenEntry> token_entries(const Qwen2Model& model, std::span<const std::uint32_t> ids) {
  std::vector<TokenEntry> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) out.push_back({id, token_text(model, id)});
  return out;
}

// Unlike encode_prompt, accepts an empty or overlong encoding; tokenize_answer_json reports the
// count next to the limit instead.
Result<std::vector<TokenEntry>> tokenize_prompt(const Qwen2Model& model, std::string_view prompt) {
  if (!model.tokenizer) return fail("the model has no tokenizer");
  auto ids = model.tokenizer->encode(prompt);
  if (!ids) return std::unexpected(ids.error());
  return token_entries(model, *ids);
}

Result<std::vector<std::uint32_t>> encode_prompt(const Qwen2Model& model, std::string_view prompt) {
  if (!model.tokenizer) return fail("the model has no tokenizer");
  auto ids = model.tokenizer->encode(prompt);
  if (!ids) return std::unexpected(ids.error());
  if (ids->empty()) return fail("prompt is empty");
  if (ids->size() > kMaxPromptTokens) {
    return fail(fmt("prompt is {} tokens; the limit is {}", ids->size(), kMaxPromptTokens));
  }
  return std::move(*ids);
}

NextDistribution next_distribution(const Qwen2Model& model, std::span<const float> logits) {
  NextDistribution out;
  const float lse = log_sum_exp(logits);
  float sum = 0.0f;
  for (float x : logits) {
    const float p = std::exp(x - lse);
    // A probability that underflows to 0 is skipped: 0 * log(0) would be NaN, while its true
    // contribution tends to 0. The natural logarithm gives nats, so two equally likely tokens have
    // entropy of about 0.693.
    if (p > 0.0f) sum += p * std::log(p);
  }
  out.entropy = -sum;
  for (std::uint32_t i : top_k(logits, kTopCount)) {
    out.top.push_back({i, token_text(model, i), std::exp(logits[i] - lse), logits[i]});
  }
  return out;
}

// Applies no token limit of its own; the callers here pass ids that encode_prompt has already
// checked.
Result<NextAnswer> predict_next(const Qwen2Model& model, std::span<const std::uint32_t> ids,
                                const AdapterChoice& adapter) {
  auto out = forward(model, ids, false, adapter);
  if (!out) return std::unexpected(out.error());
  auto logits = last_row_logits(model, *out);
  if (!logits) return std::unexpected(logits.error());
  return NextAnswer{token_entries(model, ids), next_distribution(model, std::span(logits->data(), logits->size()))};
}

Result<NextAnswer> next_token(const Qwen2Model& model, std::string_view prompt) {
  auto ids = encode_prompt(model, prompt);
  if (!ids) return std::unexpected(ids.error());
  return predict_next(model, *ids, std::nullopt);
}

Result<EveryAnswer> next_token_every(const Qwen2Model& model, std::string_view prompt) {
  auto ids = encode_prompt(model, prompt);
  if (!ids) return std::unexpected(ids.error());
  auto out = forward(model, *ids, false, std::nullopt);
  if (!out) return std::unexpected(out.error());
  // All positions are projected here, unlike in last_row_logits, and the last row of the same
  // logits also serves `next`.
  auto logits = logits_from_hidden(model, out->hidden_states.back());
  if (!logits) return std::unexpected(logits.error());
  const std::size_t n = logits->dim(0), vocab = logits->dim(1);
  EveryAnswer answer;
  answer.tokens = token_entries(model, *ids);
  answer.next = next_distribution(model, std::span(logits->row(n - 1), vocab));
  answer.every = model.pool->map<std::vector<TopEntry>>(n, [&](std::size_t r) {
    const std::span<const float> row(logits->row(r), vocab);
    const float lse = log_sum_exp(row);
    std::vector<TopEntry> list;
    // The empty braces leave logit unset, so top_entry_json omits that key.
    for (std::uint32_t i : top_k(row, kEveryCount)) list.push_back({i, token_text(model, i), std::exp(row[i] - lse), {}});
    return list;
  });
  return answer;
}

Result<SteeredAnswer> next_token_steered(const Qwen2Model& model, std::string_view prompt,
                                         const std::optional<std::string>& adapter, double strength,
                                         std::uint64_t generate) {
  AdapterChoice choice;
  if (adapter) {
    const auto& list = model.adapters;
    auto it = std::find_if(list.begin(), list.end(), [&](const LoraAdapter& a) { return a.name == *adapter; });
    if (it == list.end()) return fail(fmt("no adapter named {} on this server", *adapter));
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(strength >= 0.0 && strength <= kMaxLoraStrength)) return fail("strength must be between 0 and 2");
    if (generate > kMaxGenerate) return fail(fmt("generate is limited to {} tokens", kMaxGenerate));
    // The adapter is passed on as its index in model.adapters; with strength 0, forward runs the
    // plain model.
    choice = AdapterPick{static_cast<std::size_t>(it - list.begin()), strength};
  } else if (generate > kMaxGenerate) {
    return fail(fmt("generate is limited to {} tokens", kMaxGenerate));
  }
  auto ids = encode_prompt(model, prompt);
  if (!ids) return std::unexpected(ids.error());
  auto first = predict_next(model, *ids, choice);
  if (!first) return std::unexpected(first.error());
  SteeredAnswer answer{std::move(first->tokens), std::move(first->next), std::nullopt};
  // The text stays unset here and becomes null in the JSON, whereas a continuation that stops at
  // once gives an empty string.
  if (generate == 0) return answer;

  std::vector<std::uint32_t> sequence = *ids;
  std::vector<std::uint32_t> added;
  // The first greedy token comes from the distribution already computed and costs no further pass.
  std::uint32_t candidate = answer.next.top.at(0).id;
  while (added.size() < generate && candidate != kEndOfText) {
    // A token containing a newline ends the continuation and, like the end-of-text token, is not
    // added.
    if (token_text(model, candidate).find('\n') != std::string::npos) break;
    sequence.push_back(candidate);
    added.push_back(candidate);
    // Leaves before a pass whose candidate would go unused: generating 3 tokens takes 2 passes
    // beyond the first.
    if (added.size() == generate) break;
    // The whole sequence is run again for each token, so a pass sees at most 48 + 23 = 71 ids.
    auto out = forward(model, sequence, false, choice);
    if (!out) return std::unexpected(out.error());
    auto logits = last_row_logits(model, *out);
    if (!logits) return std::unexpected(logits.error());
    candidate = top_k(std::span<const float>(logits->data(), logits->size()), 1).at(0);
  }
  // The ids are decoded together because one UTF-8 character can be split across several tokens.
  const std::string text = model.tokenizer ? model.tokenizer->decode(added) : std::string();
  answer.text = std::string(trim_white_space(text));
  return answer;
}

// The reference points into the model and must not outlive it.
const std::vector<LoraAdapter>& list_adapters(const Qwen2Model& model) { return model.adapters; }

Json top_entry_json(const TopEntry& e) {
  Json j = {{"id", e.id}, {"text", e.text}, {"p", static_cast<double>(e.p)}};
  if (e.logit) j["logit"] = static_cast<double>(*e.logit);
  return j;
}

Json tokens_json(const std::vector<TokenEntry>& tokens) {
  // An explicit array, so that an empty list prints as [] and not as null.
  Json list = Json::array();
  for (const TokenEntry& t : tokens) list.push_back({{"id", t.id}, {"text", t.text}});
  return list;
}

Json next_json(const NextDistribution& next) {
  Json top = Json::array();
  for (const TopEntry& e : next.top) top.push_back(top_entry_json(e));
  return {{"entropy", static_cast<double>(next.entropy)}, {"top", std::move(top)}};
}

std::string tokenize_answer_json(const std::vector<TokenEntry>& tokens) {
  return answer_json_text({{"count", tokens.size()}, {"limit", kMaxPromptTokens}, {"tokens", tokens_json(tokens)}});
}

std::string next_answer_json(const NextAnswer& a) {
  return answer_json_text({{"next", next_json(a.next)}, {"tokens", tokens_json(a.tokens)}});
}

std::string every_answer_json(const EveryAnswer& a) {
  Json every = Json::array();
  for (const auto& list : a.every) {
    Json entries = Json::array();
    for (const TopEntry& e : list) entries.push_back(top_entry_json(e));
    every.push_back(std::move(entries));
  }
  return answer_json_text({{"every", std::move(every)}, {"next", next_json(a.next)}, {"tokens", tokens_json(a.tokens)}});
}

std::string steered_answer_json(const SteeredAnswer& a, const std::optional<std::string>& adapter, double strength) {
  Json j = {{"next", next_json(a.next)}, {"tokens", tokens_json(a.tokens)}};
  // The "text" key is present in either case, while "adapter" appears only when one was named.
  j["text"] = a.text ? Json(*a.text) : Json(nullptr);
  if (adapter) j["adapter"] = {{"name", *adapter}, {"strength", strength}};
  return answer_json_text(j);
}

}  // namespace qv
