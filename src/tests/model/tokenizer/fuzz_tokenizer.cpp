// Any UTF-8 text encodes with the small handmade tokenizer, and its ids decode back to the text
// with every stretch outside the added tokens put in NFC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "src/model/tokenizer/tokenizer.hpp"
#include "src/model/tokenizer/utf8_text.hpp"
#include "src/tests/model/tokenizer/support/small_tokenizer.hpp"

namespace {

std::string nfc(std::string_view text) {
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr, ec);
  if (U_FAILURE(ec)) std::abort();
  return out;
}

// The text as decoding must give it back: NFC between the added tokens "<|end|>" and "<x>".
std::string expected(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::string_view found;
    for (const std::string_view t : {"<|end|>", "<x>"})
      if (text.substr(i).starts_with(t)) found = t;
    if (found.empty()) {
      ++i;
      continue;
    }
    out += nfc(text.substr(pos, i - pos));
    out += found;
    i = pos = i + found.size();
  }
  return out + nfc(text.substr(pos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qv::Tokenizer tokenizer = [] {
    auto t = qv::Tokenizer::from_json(qv::test::small_tokenizer().dump(), "small.json");
    if (!t) std::abort();
    return std::move(*t);
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = tokenizer.encode(text);
  if (!qv::is_utf8(text)) {
    if (ids) std::abort();  // only UTF-8 is encoded
    return 0;
  }
  if (!ids) std::abort();
  if (tokenizer.decode(*ids) != expected(text)) std::abort();
  return 0;
}
