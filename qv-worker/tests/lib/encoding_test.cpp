/*
 * Pins the exact text that the hex, base64 and JSON writers produce, and which malformed hex and
 * base64 the decoders refuse. Expected strings are spelled out by hand, except in the last test,
 * which compares the JSON writer with the library's own dump over a table of values. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qv-worker/src/lib/base64.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, EncodesLowerCaseHighNibbleFirstAndAppends) {
  std::string out = "x";
  const std::vector<std::uint8_t> in{0x00, 0xff, 0x10};
  hex_encode(in, out);
  EXPECT_EQ(out, "x00ff10");
  // Decoding takes upper-case digits too, though encoding writes lower case; an odd length or a
  // non-hex digit gives no value.
  EXPECT_EQ(hex_decode("00FF10"), in);
  EXPECT_FALSE(hex_decode("0"));
  EXPECT_FALSE(hex_decode("0g"));
}

TEST(Base64, RoundTripsBothAlphabets) {
  const struct {
    const char* in;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.in)), c.standard);
    EXPECT_EQ(base64_encode(std::string_view(c.in), Base64Alphabet::url), c.url);
    EXPECT_EQ(base64_decode(c.standard), bytes(c.in)) << c.standard;
    EXPECT_EQ(base64_decode(c.url, Base64Alphabet::url), bytes(c.in)) << c.url;
  }
}

TEST(Base64, DecodingIsStrict) {
  // Padding bits must be zero: "Zg==" is the one spelling of "f", while the 'h' in "Zh==" is 33
  // (100001) and leaves 0001 over.
  for (const char* bad : {"Zg", "Zh==", "Zm9=", "Z===", "Zm9v=", "Zm 9v", "Zm-v", "====", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_FALSE(base64_decode("Zh", Base64Alphabet::url));
  EXPECT_FALSE(base64_decode("Z", Base64Alphabet::url));
  EXPECT_FALSE(base64_decode("Zm+v", Base64Alphabet::url));
}

TEST(JsonText, WritesCompactSortedAndReplacesInvalidUtf8) {
  Json v = {{"b", 1}, {"a", "x\n\"y\""}, {"c", std::string("\xff")}};
  EXPECT_EQ(json_dump(v), "{\"a\":\"x\\n\\\"y\\\"\",\"b\":1,\"c\":\"\xef\xbf\xbd\"}");
  std::string out;
  append_json_string(out, "a\tb");
  EXPECT_EQ(out, "\"a\\tb\"");
}

// The writer's own walk gives the library's text byte for byte: every kind of string byte
// (controls, DEL, quotes, UTF-8, invalid UTF-8) in values and names, nesting, empty
// containers, and every scalar.
TEST(JsonText, CompactTextIsTheLibrarysText) {
  // The explicit length 6 keeps the text past its NUL byte, where a plain literal would stop.
  const std::vector<std::string> texts = {"", "plain text", std::string("nul\0in", 6), "tab\tline\n", "\x7f del",
                                          "quote \" and \\", "caf\xc3\xa9 \xe2\x82\xac", "bad \xff\xc3",
                                          std::string(5000, 'x') + "\x01"};
  Json names = Json::object();
  Json list = Json::array();
  for (const auto& t : texts) {
    names[t] = t;
    list.push_back(t);
  }
  const std::vector<Json> values = {
      Json::object(), Json::array(), nullptr, true, false, 0, -7, 18446744073709551615ull, 1.5, -0.0, 1e300,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0u, 10u,
      Json::array({nullptr, true, false, -1, 2u}), names, list,
      Json{{"a", Json::array({Json::object(), Json::array({1, "x", nullptr}), Json{{"z", {{"y", 2.25}}}}})}},
      Json::binary({1, 2, 3})};
  for (const Json& v : values) {
    // The replace handler is needed because the library's default throws on invalid UTF-8, which
    // these texts contain.
    EXPECT_EQ(json_dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << v.type_name();
  }
}

}  // namespace
}  // namespace qv
