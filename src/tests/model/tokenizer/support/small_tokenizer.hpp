// A small handmade tokenizer.json: every byte's symbol (ids 0 to 255 in byte order), a few
// merges written both ways, and two added tokens, "<|end|>" (300, special) and "<x>" (301).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/model/tokenizer/byte_level.hpp"

namespace qv::test {

// The alternatives are tried from left to right. A letter run may take one leading character that
// is not a letter, digit or line break, which is how " world" keeps its blank. \p{N} has no
// repeat, so "42" falls into "4" and "2". \s+(?!\S) gives back the last blank before a word: two
// blanks and "x" become " " and " x".
inline constexpr const char* kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

inline nlohmann::json small_tokenizer() {
  using nlohmann::json;
  json vocab = json::object();
  const ByteLevel& table = ByteLevel::table();
  // The symbol of byte b gets the id b, so tests can write ids below 256 as characters or raw byte
  // values.
  for (int b = 0; b < 256; ++b) vocab[std::string(table.symbol(static_cast<std::uint8_t>(b)))] = b;
  const char* merged[][2] = {{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {"\xC4\xA0", "w"},
                             {"\xC3\x83", "\xC2\xA9"}, {"o", "r"}, {"\xC4\xA0w", "or"}};
  json merges = json::array();
  int next = 256;
  for (const auto& m : merged) {
    vocab[std::string(m[0]) + m[1]] = next++;
    // next has already moved on here, so "he" (256) leaves 257 and is written as one string, while
    // "ll" leaves 258 and becomes an array.
    if (next % 2)
      merges.push_back(std::string(m[0]) + " " + m[1]);
    else
      merges.push_back(json::array({m[0], m[1]}));
  }
  auto added = [](int id, const char* content, bool special) {
    return json{{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                {"rstrip", false}, {"normalized", false}, {"special", special}};
  };
  const json byte_level = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
  return json{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array({added(300, "<|end|>", true), added(301, "<x>", false)})},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         json::array({json{{"type", "Split"}, {"pattern", {{"Regex", kQwenPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
                      byte_level})}}},
      {"post_processor", byte_level},
      {"decoder", byte_level},
      {"model",
       {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"ignore_merges", false},
        {"vocab", vocab}, {"merges", merges}}},
  };
}

}  // namespace qv::test
