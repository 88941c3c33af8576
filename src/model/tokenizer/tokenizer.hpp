// The tokenizer of a byte-level BPE `tokenizer.json`: added tokens found first in the raw text,
// the rest put in NFC, cut by the pre-tokenizer's pattern, written in the byte-level alphabet
// and merged by rank. Decoding joins the bytes of the ids and reads them as UTF-8.
//
// Only the components and option values of Qwen2-family files are read; any other is a load
// error that names it. A loaded tokenizer is only read, by any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qv {

class Tokenizer {
 public:
  // Reads and checks the file at `path`. Every error says "loading the tokenizer {path}" over
  // its reason.
  static Result<Tokenizer> load(const std::filesystem::path& path);
  // The same from the file's text; `origin` stands for the path in errors.
  static Result<Tokenizer> from_json(std::string_view text, std::string_view origin);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of `text`, without special tokens added around it. Fails only for text that is not
  // UTF-8, or when the pattern engine fails.
  [[nodiscard]] Result<std::vector<std::uint32_t>> encode(std::string_view text) const;

  // The text of `ids`, special tokens kept: an added token gives its content, any other id its
  // bytes, all joined before one reading as UTF-8 (U+FFFD for each ill-formed stretch). An id
  // that no token has gives nothing.
  [[nodiscard]] std::string decode(std::span<const std::uint32_t> ids) const;
  [[nodiscard]] std::string decode(std::uint32_t id) const { return decode(std::span(&id, 1)); }

  // One more than the highest id of any token.
  [[nodiscard]] std::size_t id_count() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

}  // namespace qv
