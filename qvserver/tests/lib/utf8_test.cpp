/*
 * Holds is_valid_utf8 and utf8_replacing to tables of exact byte strings, from empty and plain
 * ASCII text to cut, overlong, surrogate and out-of-range sequences, with bad bytes also placed
 * after longer ASCII runs.
 */
#include "qvserver/src/lib/utf8.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The NUL case gives its length, 6, since a string_view made from the bare literal would end at
  // the NUL and test only "nul".
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xff", false},
      {"\xc3", false},                     // cut
      {"\xc0\xaf", false},                 // overlong slash
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // past U+10FFFF
      {"a\x80", false},                    // lone continuation
      {std::string_view("nul\0ok", 6), true},
      {"sixteen ascii ok\xc3\xa9 and more ascii", true},
      {"sixteen ascii ok\xed\xa0\x80 and more ascii", false},  // past the eight-byte steps
      {"eight by\x80", false},
  };
  // PrintToString escapes unprintable bytes, so a failure names its case legibly.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
}

TEST(Utf8Replacing, EachBadByteBecomesOneReplacement) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Replacement goes by byte, not by sequence: the cut \xe2\x82 gives two U+FFFD and the
  // surrogate's three bytes give three, while a whole \xe2\x82\xac stays as it is.
  const Case cases[] = {
      {"", ""},
      {"long plain ascii text, untouched", "long plain ascii text, untouched"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xc3", "a\xef\xbf\xbd"},
      {"\xe2\x82 twelve bytes \xe2\x82\xac\x80", "\xef\xbf\xbd\xef\xbf\xbd twelve bytes \xe2\x82\xac\xef\xbf\xbd"},
      {"sixteen ascii ok\xed\xa0\x80!", "sixteen ascii ok\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replacing(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

}  // namespace
}  // namespace qv
