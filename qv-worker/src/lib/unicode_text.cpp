/*
 * Walks UTF-8 text by code point with ICU's macros, which step an offset forward or back and give
 * a negative value for ill-formed bytes. The functions returning views hand out slices of the
 * caller's bytes, so those bytes must outlive the result; lower_text builds a new string by way of
 * UTF-16.
 */
#include "qv-worker/src/lib/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace qv {

// Each end moves only once the code point just decoded proves white, so the first one kept isn't
// lost. Ill-formed bytes stop the trimming. For an all-white text `start` reaches `len`, the
// backward loop doesn't run and the result is empty.
std::string_view trim_white(std::string_view s) {
  auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c = 0;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// `start` is -1 between words. In " ab c" the word opens at 1 and closes at 3, the offset before
// the white space was decoded. Ill-formed bytes belong to words.
std::vector<std::string_view> white_separated_words(std::string_view s) {
  std::vector<std::string_view> words;
  const auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t start = -1;
  for (int32_t i = 0; i < len;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    const bool white = c >= 0 && u_isUWhiteSpace(c);
    if (white && start >= 0) {
      words.push_back(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!white && start < 0) {
      start = at;
    }
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start >= 0) words.push_back(s.substr(static_cast<std::size_t>(start)));
  return words;
}

std::size_t scalar_count(std::string_view s) {
  auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t n = 0;
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
  }
  return n;
}

// The cut falls where the decoder stopped, so no valid sequence is split: for "aé", n = 1 keeps
// one byte and n = 2 keeps three.
std::string_view first_scalars(std::string_view s, std::size_t n) {
  auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  for (std::size_t k = 0; k < n && i < len; ++k) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
  }
  return s.substr(0, static_cast<std::size_t>(i));
}

std::string lower_text(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  const auto size = static_cast<int32_t>(s.size());
  u_strFromUTF8WithSub(nullptr, 0, &n, s.data(), size, 0xFFFD, nullptr, &err);
  // The sizing call with no buffer reports an overflow error by design. ICU functions do nothing
  // when entered with a failure code, so it's cleared before the real call.
  err = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(n), u'\0');
  u_strFromUTF8WithSub(wide.data(), n, &n, s.data(), size, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  // Measured afresh, since lowering can lengthen a text: U+0130 becomes two units. The empty
  // locale name is ICU's root, so the process's locale has no effect.
  int32_t m = u_strToLower(nullptr, 0, wide.data(), n, "", &err);
  err = U_ZERO_ERROR;
  std::u16string low(static_cast<std::size_t>(m), u'\0');
  u_strToLower(low.data(), m, wide.data(), n, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  err = U_ZERO_ERROR;
  int32_t k = 0;
  u_strToUTF8(nullptr, 0, &k, low.data(), m, &err);
  err = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(k), '\0');
  u_strToUTF8(out.data(), k, &k, low.data(), m, &err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace qv
