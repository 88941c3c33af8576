/*
 * Records what the model does with one prompt and writes that record as JSON. A single forward
 * pass supplies everything: the last hidden state gives the next-token distribution, whose top
 * token is then followed through the lens rows of all hidden states, and the same states give the
 * norms. That order matters, since the lens needs the final token first. The JSON is appended by
 * hand, which keeps the fields in a chosen order and the floats unwidened.
 */
#include "src/lib/trace.hpp"

#include <cmath>

#include "qv-worker/src/lib/base64.hpp"
#include "src/lib/answer_json.hpp"
#include "src/model/tensor/ops.hpp"

namespace qv {

// `final_token` must be below the row's length, as it is indexed unchecked; trace_prompt takes it
// from logits of the same vocabulary.
LensRowStats lens_row_stats(std::span<const float> row, std::uint32_t final_token) {
  return {log_sum_exp(row), top_k(row, kTopCount), row[final_token]};
}

std::string encode_attention(const float* probs, std::size_t n) {
  std::vector<std::uint8_t> bytes;
  // Row i contributes i + 1 values, so n = 3 gives 6 bytes, in the order (0,0), (1,0), (1,1),
  // (2,0), (2,1), (2,2). The part left out lies above the diagonal, where forward masks later
  // positions.
  bytes.reserve(n * (n + 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const float p = probs[i * n + j];
      // NaN is tested first because std::max and std::min would pass it through here, and
      // converting it to an integer is undefined. A value of 0.5 scales to 127.5 and is stored as
      // 128.
      const float clamped = std::isnan(p) ? 0.0f : std::min(std::max(p, 0.0f), 1.0f);
      bytes.push_back(static_cast<std::uint8_t>(std::round(clamped * 255.0f)));
    }
  }
  return base64_encode(std::span<const std::uint8_t>(bytes));
}

Result<TraceRecord> trace_prompt(const Qwen2Model& model, std::string_view prompt, bool attention,
                                 std::string_view source, std::size_t lens_group) {
  auto ids = encode_prompt(model, prompt);
  if (!ids) return std::unexpected(ids.error());
  auto out = forward(model, *ids, attention, std::nullopt);
  if (!out) return std::unexpected(out.error());
  const std::size_t n = ids->size();
  const std::vector<tensor::Tensor>& hidden = out->hidden_states;

  TraceRecord record;
  record.model = model.info;
  record.source = std::string(source);
  record.prompt = std::string(prompt);
  record.tokens = token_entries(model, *ids);
  {
    // Only the last position is projected here, in a scope that frees its tensors before the
    // larger lens products begin.
    auto last = tensor::narrow0(hidden.back(), n - 1, 1);
    if (!last) return std::unexpected(last.error());
    auto logits = logits_from_hidden(model, *last);
    if (!logits) return std::unexpected(logits.error());
    record.next = next_distribution(model, std::span<const float>(logits->data(), logits->size()));
  }
  const std::uint32_t final_token = record.next.top.at(0).id;

  // Caps a default lens product at 256 rows: 48 tokens give 256 / 48 = 5 states, or 240 rows. The
  // division relies on encode_prompt having refused an empty prompt. Above 256 tokens the result
  // is 0, which the next line raises to 1.
  std::size_t group = lens_group != 0 ? lens_group : (n <= 256 ? 256 / n : 0);
  group = std::max<std::size_t>(group, 1);
  for (std::size_t start = 0; start < hidden.size(); start += group) {
    // The last group may be shorter than the others.
    const std::size_t count = std::min(group, hidden.size() - start);
    // Stacking puts position pos of state start + j at row j * n + pos, the index used for both
    // stats and logits below.
    auto stacked = tensor::concat0(std::span(hidden).subspan(start, count));
    if (!stacked) return std::unexpected(stacked.error());
    auto logits = logits_from_hidden(model, *stacked);
    if (!logits) return std::unexpected(logits.error());
    const std::size_t vocab = logits->dim(1);
    const auto stats = model.pool->map<LensRowStats>(
        count * n, [&](std::size_t r) { return lens_row_stats(std::span(logits->row(r), vocab), final_token); });
    for (std::size_t j = 0; j < count; ++j) {
      LensLayer layer;
      // Layer 0 is the embedding output, before any block; layer l is the state after l blocks.
      layer.layer = static_cast<std::uint32_t>(start + j);
      for (std::size_t pos = 0; pos < n; ++pos) {
        const LensRowStats& s = stats[j * n + pos];
        const float* row = logits->row(j * n + pos);
        std::vector<TopEntry> entries;
        // The row statistics hold up to ten ids, of which the lens keeps the first five.
        for (std::size_t e = 0; e < std::min(kEveryCount, s.top.size()); ++e) {
          const std::uint32_t id = s.top[e];
          entries.push_back({id, token_text(model, id), std::exp(row[id] - s.lse), {}});
        }
        layer.positions.push_back(std::move(entries));
        // Subtracting the log-sum-exp and then exponentiating is the softmax probability, without
        // summing the row again.
        layer.final_token_p.push_back(std::exp(s.final_logit - s.lse));
      }
      record.logit_lens.push_back(std::move(layer));
    }
  }

  for (const tensor::Tensor& h : hidden) {
    std::vector<float> norms;
    for (std::size_t pos = 0; pos < n; ++pos) {
      float sum = 0.0f;
      // The Euclidean length is taken of the state as stored, before the final normalization that
      // logits_from_hidden applies.
      for (std::size_t c = 0; c < h.dim(1); ++c) sum += h.row(pos)[c] * h.row(pos)[c];
      norms.push_back(std::sqrt(sum));
    }
    record.residual_norm.push_back(std::move(norms));
  }

  if (attention) {
    std::vector<std::vector<std::string>> blocks;
    for (const tensor::Tensor& probs : out->attentions) {
      std::vector<std::string> heads;
      // The tensor is heads × n × n, so head h starts h * n * n values in.
      for (std::size_t h = 0; h < probs.dim(0); ++h) heads.push_back(encode_attention(probs.data() + h * n * n, n));
      blocks.push_back(std::move(heads));
    }
    record.attention = std::move(blocks);
  }
  return record;
}

namespace {

void key(std::string& out, std::string_view name) {
  append_json_string(out, name);
  out += ':';
}

// Writes the brackets and commas only; `each` must append exactly one JSON value to the same
// string, which lets calls nest.
template <class T, class F>
void list(std::string& out, const std::vector<T>& items, F each) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i]);
  }
  out += ']';
}

void top_entry(std::string& out, const TopEntry& e) {
  out += "{";
  key(out, "id");
  out += std::to_string(e.id);
  out += ',';
  key(out, "text");
  append_json_string(out, e.text);
  out += ',';
  key(out, "p");
  append_json_number(out, e.p);
  if (e.logit) {
    out += ',';
    key(out, "logit");
    append_json_number(out, *e.logit);
  }
  out += '}';
}

// The comma goes in front, so the first member of an object must pass false.
void number_field(std::string& out, std::string_view name, std::uint64_t v, bool comma = true) {
  if (comma) out += ',';
  key(out, name);
  out += std::to_string(v);
}

}  // namespace

// Member order is the order of the statements here, not the byte order that answer_json_text
// yields. Each member after the first needs its comma written before its key.
std::string trace_json(const TraceRecord& r) {
  std::string out = "{";
  key(out, "schema");
  append_json_string(out, "interp-trace/1");
  out += ',';
  key(out, "model");
  out += '{';
  key(out, "name");
  append_json_string(out, r.model.name);
  out += ',';
  key(out, "quant");
  append_json_string(out, r.model.quant);
  number_field(out, "n_layers", r.model.n_layers);
  number_field(out, "n_heads", r.model.n_heads);
  number_field(out, "n_kv_heads", r.model.n_kv_heads);
  number_field(out, "d_model", r.model.d_model);
  number_field(out, "vocab_size", r.model.vocab_size);
  out += "},";
  key(out, "source");
  append_json_string(out, r.source);
  out += ',';
  key(out, "prompt");
  append_json_string(out, r.prompt);
  out += ',';
  key(out, "tokens");
  list(out, r.tokens, [&](const TokenEntry& t) {
    out += '{';
    key(out, "id");
    out += std::to_string(t.id);
    out += ',';
    key(out, "text");
    append_json_string(out, t.text);
    out += '}';
  });
  out += ',';
  key(out, "next");
  out += '{';
  key(out, "top");
  list(out, r.next.top, [&](const TopEntry& e) { top_entry(out, e); });
  out += ',';
  key(out, "entropy");
  // Picks the float overload, so 0.1f is written as 0.1.
  append_json_number(out, r.next.entropy);
  out += "},";
  key(out, "logit_lens");
  list(out, r.logit_lens, [&](const LensLayer& l) {
    out += '{';
    number_field(out, "layer", l.layer, false);
    out += ',';
    key(out, "positions");
    list(out, l.positions, [&](const std::vector<TopEntry>& p) { list(out, p, [&](const TopEntry& e) { top_entry(out, e); }); });
    out += ',';
    key(out, "final_token_p");
    list(out, l.final_token_p, [&](float p) { append_json_number(out, p); });
    out += '}';
  });
  out += ',';
  key(out, "residual_norm");
  list(out, r.residual_norm, [&](const std::vector<float>& norms) {
    list(out, norms, [&](float v) { append_json_number(out, v); });
  });
  // The key is left out altogether when attention was not captured.
  if (r.attention) {
    out += ',';
    key(out, "attention");
    out += '{';
    key(out, "encoding");
    append_json_string(out, "u8-lower-tri-base64");
    out += ',';
    key(out, "layers");
    list(out, *r.attention, [&](const std::vector<std::string>& heads) {
      list(out, heads, [&](const std::string& s) { append_json_string(out, s); });
    });
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace qv
