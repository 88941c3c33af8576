#include "src/tests/support/peer_vocabulary.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::testing {

using tensor::GgufArray;
using tensor::GgufType;
using tensor::GgufValue;

Result<void> add_peer_vocabulary(GgufWriter& writer, const std::filesystem::path& tokenizer_json, std::size_t rows) {
  std::ifstream in(tokenizer_json);
  if (!in) return fail("cannot read " + tokenizer_json.string());
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.contains("model")) return fail(tokenizer_json.string() + ": not a tokenizer.json");
  std::vector<std::string> tokens(rows);
  std::vector<std::int32_t> types(rows, 5);
  auto place = [&](std::size_t id, const std::string& text, std::int32_t type) -> bool {
    if (id >= rows) return false;
    tokens[id] = text;
    types[id] = type;
    return true;
  };
  for (const auto& [text, id] : doc["model"]["vocab"].items()) {
    if (!place(id.get<std::size_t>(), text, 1)) return fail("token id past the embedding's rows");
  }
  for (const auto& added : doc.value("added_tokens", nlohmann::json::array())) {
    if (!place(added["id"].get<std::size_t>(), added["content"].get<std::string>(), added.value("special", false) ? 3 : 4)) {
      return fail("added token id past the embedding's rows");
    }
  }
  GgufArray token_array{GgufType::String, {}};
  GgufArray type_array{GgufType::I32, {}};
  token_array.items.reserve(rows);
  type_array.items.reserve(rows);
  for (std::size_t id = 0; id < rows; ++id) {
    token_array.items.emplace_back(GgufValue{types[id] == 5 ? "[PAD" + std::to_string(id) + "]" : std::move(tokens[id])});
    type_array.items.emplace_back(GgufValue{types[id]});
  }
  GgufArray merges{GgufType::String, {}};
  for (const auto& m : doc["model"]["merges"]) {
    merges.items.emplace_back(GgufValue{m.is_string() ? m.get<std::string>()
                                                      : m[0].get<std::string>() + " " + m[1].get<std::string>()});
  }
  writer.str("tokenizer.ggml.model", "gpt2")
      .str("tokenizer.ggml.pre", "qwen2")
      .kv("tokenizer.ggml.tokens", GgufValue{std::move(token_array)})
      .kv("tokenizer.ggml.token_type", GgufValue{std::move(type_array)})
      .kv("tokenizer.ggml.merges", GgufValue{std::move(merges)});
  return {};
}

}  // namespace qv::testing
