/*
 * Holds a fast JSON reader to the results of the JSON library. Text the reader takes must give the
 * same value and number kind as Json::parse, and text it declines comes back as a false result.
 * Declined text isn't always malformed: parse_bounded_json still reads some of it and gives an
 * error message for the rest. Between these two sides, strings are shifted byte by byte across the
 * reader's block edges.
 */
#include "qv-worker/src/lib/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-worker/src/lib/frame.hpp"

namespace qv {
namespace {

constexpr std::size_t depth = worker::max_json_depth;

Json library_parse(std::string_view text) { return Json::parse(text); }

// The fast reader's value is the library's: the same text written back, numbers of the same kind.
TEST(JsonReader, TakesWellFormedTextAsTheLibraryReadsIt) {
  struct Case {
    std::string text;
    Json::value_t type;
  };
  const std::vector<Case> cases = {
      {"0", Json::value_t::number_unsigned},
      {"-0", Json::value_t::number_integer},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0.0", Json::value_t::number_float},
      {"1E+2", Json::value_t::number_float},
      {"2.2250738585072014e-308", Json::value_t::number_float},
      {"123456789012345678901234567890.5e-3", Json::value_t::number_float},
      {R"("\"\\\/\b\f\n\r\t\u0000\u00e9\u20AC\ud83d\ude00\uDBFF\uDFFF")", Json::value_t::string},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \x7f\"", Json::value_t::string},
      {" \t\r\n{ \"b\" : [ true , false , null , { } , [ ] ] , \"a\" : \"\" } \n", Json::value_t::object},
      {R"({"a":1,"a":[2],"b":{"c":{"d":1},"c":[]}})", Json::value_t::object},
  };
  for (const auto& c : cases) {
    auto fast = read_json_fast(c.text, depth);
    ASSERT_TRUE(fast) << c.text;
    // dump() alone can't tell the number kinds apart: -0 is a signed integer, yet it is written as
    // 0 just like the unsigned one.
    EXPECT_EQ(fast->type(), c.type) << c.text;
    EXPECT_EQ(fast->dump(), library_parse(c.text).dump()) << c.text;
  }
  // A repeated key keeps its last value, replaced whole and not merged: "a" is first 1, then
  // {"x":2}, and one member is left.
  EXPECT_EQ(read_json_fast(R"({"a":1,"a":{"x":2}})", depth)->dump(), R"({"a":{"x":2}})");
}

// Escapes and multi-byte sequences at every place around the reader's 16-byte blocks.
TEST(JsonReader, StringsReadTheSameAtEveryOffset) {
  for (std::size_t before = 0; before < 40; ++before) {
    for (const std::string middle : {"\\n", "\xc3\xa9", "\\u20ac", "\xf0\x9f\x98\x80", "\\\""}) {
      // The filler is 40 characters in total, so the middle starts at byte before + 1, from 1 to
      // 40, and passes over the edges at 16 and 32.
      const std::string text = "\"" + std::string(before, 'x') + middle + std::string(40 - before, 'y') + "\"";
      auto fast = read_json_fast(text, depth);
      ASSERT_TRUE(fast) << text;
      EXPECT_EQ(*fast, library_parse(text)) << text;
    }
  }
}

// What the fast reader leaves: every malformed text, and the few the library takes itself.
TEST(JsonReader, LeavesEverythingElseToTheLibrary) {
  // Texts with a NUL inside need an explicit length, since a plain literal would stop there: 9
  // bytes of object plus the NUL make 10.
  const std::vector<std::string> left = {
      "", " ", "01", "1.", ".5", "-", "+1", "1e", "1e+", "0x1", "tru", "nul", "[1,]", "{\"a\":1,}", "{\"a\"}",
      "[1] x", "{} {}", "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x8f\xbf\xbf\"", "\"\xc3\"", "\"\xff\"", std::string("{\"a\":\"b\"}\0", 10),
      std::string("\"a\0b\"", 5), "\xef\xbb\xbf{}", "1e-400", "1e400", "-1e400",
      std::string(depth + 1, '[') + std::string(depth + 1, ']')};
  for (const auto& text : left) EXPECT_FALSE(read_json_fast(text, depth)) << text;
  // The limit is inclusive: depth brackets are taken, while depth + 1, last in the list above, are
  // not.
  EXPECT_TRUE(read_json_fast(std::string(depth, '[') + std::string(depth, ']'), depth));
  // The library still reads the texts it takes, and refuses the others with its own words.
  EXPECT_EQ(worker::parse_bounded_json("\xef\xbb\xbf{\"a\":1}")->dump(), R"({"a":1})");
  // Too small a number becomes 0.0, but too large a one is an error. Its byte counts from 0, so 5
  // is the last digit of 1e400.
  EXPECT_EQ(worker::parse_bounded_json("[1e-400]")->dump(), "[0.0]");
  EXPECT_EQ(worker::parse_bounded_json("[1e400]").error().message,
            "a frame that isn't JSON: a number out of range at byte 5");
}

}  // namespace
}  // namespace qv
