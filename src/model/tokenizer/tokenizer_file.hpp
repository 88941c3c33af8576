// Reading the text of a `tokenizer.json`: the components that byte-level BPE files of the Qwen2
// family use, with the option values they use. Any other component, option value or member is an
// error that names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace qv {

struct AddedToken {
  std::string content;  // never empty
  std::uint32_t id = 0;
  bool special = false;
};

struct TokenizerFile {
  bool nfc = false;     // the NFC normalizer, or none
  std::string pattern;  // the Split pre-tokenizer's expression
  std::unordered_map<std::string, std::uint32_t> vocab;
  std::vector<std::pair<std::string, std::string>> merges;  // best first
  std::vector<AddedToken> added;
};

Result<TokenizerFile> read_tokenizer_file(std::string_view text);

// The whole of a file, as read_tokenizer_file takes it; the error is the system's reason.
Result<std::string> read_tokenizer_text(const std::filesystem::path& path);

}  // namespace qv
