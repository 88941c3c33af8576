// Characters drawn from random bytes without bias.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qvserver/src/lib/secret_random.hpp"

namespace qv {
namespace {

// A byte source that gives `bytes` in order, and counts what it gave.
struct Bytes {
  std::vector<std::uint8_t> bytes;
  std::size_t given = 0;
  std::uint8_t operator()() { return bytes.at(given++); }
};

TEST(UnbiasedChars, BytesPastTheLastWholeRoundAreDrawnAgain) {
  struct Case {
    std::string alphabet;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  const std::string fifty_seven = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  const Case cases[] = {
      // 4 * 57 = 228: 228 and above are drawn again.
      {fifty_seven, {228, 255, 0, 227, 57, 240, 113}, "A9A9"},
      // 85 * 3 = 255: only 255.
      {"abc", {255, 0, 254, 255, 255, 1}, "acb"},
      // 256 is a multiple of 64: no byte is drawn again.
      {std::string(64, 'x').replace(0, 1, "y"), {0, 64, 128, 255}, "yyyx"},
  };
  for (const auto& c : cases) {
    Bytes source{c.bytes};
    EXPECT_EQ(unbiased_chars(c.alphabet, c.want.size(), std::ref(source)), c.want) << c.alphabet;
    EXPECT_EQ(source.given, c.bytes.size()) << c.alphabet;
  }
}

TEST(UnbiasedChars, EveryByteValueOnceGivesEveryCharacterEquallyOften) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  Bytes source;
  for (unsigned b = 0; b < 256; ++b) source.bytes.push_back(static_cast<std::uint8_t>(b));
  const std::string drawn = unbiased_chars(alphabet, 228, std::ref(source));
  std::map<char, int> counts;
  for (const char c : drawn) ++counts[c];
  EXPECT_EQ(counts.size(), alphabet.size());
  for (const auto& [c, n] : counts) EXPECT_EQ(n, 4) << c;
}

TEST(RandomChars, TheLengthAndAlphabetAsked) {
  const std::string drawn = random_chars("ab", 300);
  EXPECT_EQ(drawn.size(), 300u);
  EXPECT_EQ(drawn.find_first_not_of("ab"), std::string::npos);
}

}  // namespace
}  // namespace qv
