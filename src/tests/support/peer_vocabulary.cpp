/*
 * Turns a tokenizer.json into vocabulary metadata on a GgufWriter. Texts and types are first laid
 * out in two vectors indexed by token id, then copied into GGUF arrays in id order, so an array
 * position is a token id. The writer is touched only after all ids have found a row, so an error
 * return leaves it as it was.
 */
#include "src/tests/support/peer_vocabulary.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "src/model/tokenizer/tokenizer_file.hpp"

namespace qv::testing {

using tensor::GgufArray;
using tensor::GgufType;
using tensor::GgufValue;

// Read with the tokenizer's own reader, which Debug builds optimise: the file is 11 MB.
Result<void> add_peer_vocabulary(GgufWriter& writer, const std::filesystem::path& tokenizer_json, std::size_t rows) {
  auto contents = read_tokenizer_text(tokenizer_json);
  if (!contents) return std::unexpected(std::move(contents.error()).wrap("reading " + tokenizer_json.string()));
  auto file = read_tokenizer_file(*contents);
  if (!file) return std::unexpected(file.error().wrap(tokenizer_json.string()));
  std::vector<std::string> tokens(rows);
  // Type 5 marks a row as free. Rows still at 5 after both loops are named as padding, so the type
  // decides this and not an empty text.
  std::vector<std::int32_t> types(rows, 5);
  auto place = [&](std::size_t id, std::string text, std::int32_t type) -> bool {
    // The id becomes an index, so it is checked first: with 40 rows, id 39 fits and id 40 ends the
    // call with an error.
    if (id >= rows) return false;
    tokens[id] = std::move(text);
    types[id] = type;
    return true;
  };
  for (const auto& [token, id] : file->vocab) {
    if (!place(id, token, 1)) return fail("token id past the embedding's rows");
  }
  // Runs after the plain vocabulary, so an added token whose id is already taken replaces that
  // row's text and type.
  for (auto& added : file->added) {
    if (!place(added.id, std::move(added.content), added.special ? 3 : 4)) {
      return fail("added token id past the embedding's rows");
    }
  }
  GgufArray token_array{GgufType::String, {}};
  GgufArray type_array{GgufType::I32, {}};
  token_array.items.reserve(rows);
  type_array.items.reserve(rows);
  for (std::size_t id = 0; id < rows; ++id) {
    // With 10 rows and ids 0 to 7 in use, the last two become "[PAD8]" and "[PAD9]".
    token_array.items.emplace_back(GgufValue{types[id] == 5 ? "[PAD" + std::to_string(id) + "]" : std::move(tokens[id])});
    type_array.items.emplace_back(GgufValue{types[id]});
  }
  GgufArray merges{GgufType::String, {}};
  merges.items.reserve(file->merges.size());
  // A merge is stored as one string, its halves parted by a space: "a" and "b" give "a b".
  for (const auto& [first, second] : file->merges) merges.items.emplace_back(GgufValue{first + " " + second});
  writer.str("tokenizer.ggml.model", "gpt2")
      .str("tokenizer.ggml.pre", "qwen2")
      .kv("tokenizer.ggml.tokens", GgufValue{std::move(token_array)})
      .kv("tokenizer.ggml.token_type", GgufValue{std::move(type_array)})
      .kv("tokenizer.ggml.merges", GgufValue{std::move(merges)});
  return {};
}

}  // namespace qv::testing
