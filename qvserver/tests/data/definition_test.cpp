/*
 * Checks the name rules and the JSON reader for definitions with inputs at and just past each
 * limit. The reader gives back either a value or an error text, and the failing cases look at that
 * text as closely as at the refusal itself. Lines and columns in it count from 1, so each expected
 * position can be found by counting bytes in the input. The tests share no state and can run in
 * any order.
 */
#include "qvserver/src/data/definition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The longest accepted lengths are 63 for a plain name, 40 for a role and 128 for a definition,
// each tried with one character more. Only the definition name is shown to take a dot, and not as
// its first character.
TEST(DefinitionNames, FollowTheirRules) {
  const std::string n63(63, 'a');
  EXPECT_TRUE(is_plain_name("_a1"));
  EXPECT_TRUE(is_plain_name(n63));
  EXPECT_FALSE(is_plain_name(n63 + "a"));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_FALSE(is_plain_name("1a"));
  EXPECT_FALSE(is_plain_name("a-b"));
  EXPECT_FALSE(is_plain_name("a\"b"));
  // These two bytes are one accented letter in UTF-8; letters outside ASCII don't count.
  EXPECT_FALSE(is_plain_name("\xC3\xA9"));

  EXPECT_TRUE(is_role_name("admin-2_x"));
  EXPECT_TRUE(is_role_name(std::string(40, 'r')));
  EXPECT_FALSE(is_role_name(std::string(41, 'r')));
  EXPECT_FALSE(is_role_name("Admin"));
  EXPECT_FALSE(is_role_name(""));

  EXPECT_TRUE(is_definition_name("Plinthor.Waivers"));
  EXPECT_TRUE(is_definition_name(std::string(128, 'x')));
  EXPECT_FALSE(is_definition_name(std::string(129, 'x')));
  EXPECT_FALSE(is_definition_name(".hidden"));
  EXPECT_FALSE(is_definition_name("a b"));
  EXPECT_FALSE(is_definition_name(""));
}

TEST(ReadDefinitionJson, SkipsEveryLeadingByteOrderMark) {
  auto value = read_definition_json("\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["a"], 1);
  // A mark anywhere else is not white space.
  EXPECT_FALSE(read_definition_json("{\"a\": 1}\xEF\xBB\xBF").has_value());
}

TEST(ReadDefinitionJson, NamesLineAndColumnWithoutQuotingTheText) {
  auto value = read_definition_json("{\n  \"a\": tru\xFF }");
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(value.error().ends_with(" at line 2 column 11")) << value.error();
  EXPECT_EQ(value.error().find("last read"), std::string::npos) << value.error();
  EXPECT_EQ(value.error().find('\xFF'), std::string::npos);

  auto trailing = read_definition_json("{} x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().ends_with(" at line 1 column 4")) << trailing.error();

  auto huge = read_definition_json("[1e400]");
  ASSERT_FALSE(huge.has_value());
  // The position is that of the number's last character: the bracket is column 1 and `1e400` fills
  // columns 2 to 6.
  EXPECT_EQ(huge.error(), "number overflow parsing '1e400' at line 1 column 6");

  auto cut = read_definition_json("{\"a\": ");
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().find("unexpected end of input"), std::string::npos) << cut.error();
}

// The innermost value is a string holding `[{`. At exactly the limit, counting those two
// characters as levels would make 130 and refuse a valid text.
TEST(ReadDefinitionJson, RefusesNestingBeyondTheLimit) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "\"[{\"" +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(read_definition_json(nested(max_definition_depth)).has_value());
  auto deep = read_definition_json(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "arrays and objects nested deeper than 128 levels at line 1 column 129");
  // Reading stops at the limit: a text that opens far too many levels and never closes them
  // (nor holds valid JSON after them) gets the same answer, at the first level too deep.
  auto unclosed = read_definition_json("\n {\"a\": " + std::string(1000000, '[') + "?");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error(), "arrays and objects nested deeper than 128 levels at line 2 column 135");
}

TEST(ReadDefinitionJson, KeepsTheLastOfRepeatedKeys) {
  auto value = read_definition_json(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(value.has_value());
  // The dump puts `a` first although `b` came first in the text: keys come out sorted, not in
  // input order.
  EXPECT_EQ(value->dump(), R"({"a":2,"b":3})");
}

}  // namespace
}  // namespace qv
