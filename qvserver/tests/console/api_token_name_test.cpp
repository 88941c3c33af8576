#include "qvserver/src/console/api_token_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ApiTokenName, TheRuleAsATable) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {repeat("x", 60), true},
      {repeat("x", 61), false},
      {"  " + repeat("é", 60) + "\t ", true},  // counted in characters, after trimming
      {repeat("é", 61), false},
      {"", false},
      {"    ", false},
      {"\u3000", false},  // white space beyond ASCII trims away too
      {"a\tb", false},
      {"a\x7f" "b", false},
      {"a\u0085b", false},  // C1 controls inside the name
      {"a\u009fb", false},
      {"deploy\u00a0bot", true},  // a no-break space inside is no control character
      {"deploy bot", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_api_token_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace qv
