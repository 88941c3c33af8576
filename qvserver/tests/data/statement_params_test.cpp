/*
 * Checks how named parameters in SQL text become the numbered ones that PostgreSQL takes, and
 * which texts are refused. Tables of cases run through bind_text, whose lookup returns the
 * parameter's own name as its value, so the expected values double as the list of names in order.
 * A separate test records the lookup calls to pin their order and number. The last one covers
 * check_statement_text, which applies the same rules to the text without looking up values.
 */
#include "qvserver/src/data/statement_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Binds with a lookup that names each value after its parameter, and refuses "missing".
std::expected<BoundStatement<std::string>, std::string> bind_text(std::string_view sql) {
  // An empty optional from the lookup is what makes the binder fail with "no value for :missing".
  return bind_named_parameters<std::string>(sql, [](std::string_view name) -> std::optional<std::string> {
    if (name == "missing") return std::nullopt;
    return std::string(name);
  });
}

struct BindCase {
  std::string sql;
  std::string bound;
  std::vector<std::string> params;
};

TEST(BindNamedParameters, RewritesOnlyParametersOutsideQuotesAndComments) {
  const std::vector<BindCase> cases = {
        BindCase{"select :a, :a, :b", "select $1, $1, $2", {"a", "b"}},
        BindCase{"x = :_x1y", "x = $1", {"_x1y"}},
        BindCase{"a = :A and b = :a", "a = $1 and b = $2", {"A", "a"}},
        BindCase{"select ':x'", "select ':x'", {}},
        BindCase{"select 'it''s :x' || :y", "select 'it''s :x' || $1", {"y"}},
        BindCase{"select \"col:x\" from t", "select \"col:x\" from t", {}},
        BindCase{"select 1 -- :x\n, :y", "select 1 -- :x\n, $1", {"y"}},
        BindCase{"select 1 -- :x", "select 1 -- :x", {}},
        BindCase{"select /* :x */ :y", "select /* :x */ $1", {"y"}},
        BindCase{"select /* /* :x */ :y", "select /* /* :x */ $1", {"y"}},
        BindCase{"select :a::int", "select $1::int", {"a"}},
        BindCase{"select x:::a", "select x::$1", {"a"}},
        BindCase{"select arr[1:2], :", "select arr[1:2], :", {}},
        BindCase{"select a :- b", "select a :- b", {}},
        BindCase{"select 'cost: $5'", "select 'cost: $5'", {}},
        BindCase{"select 1 - 2 / 3", "select 1 - 2 / 3", {}},
        BindCase{"", "", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = bind_text(c.sql);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->sql, c.bound);
    EXPECT_EQ(result->params, c.params);
  }
}

TEST(BindNamedParameters, RefusesMalformedTexts) {
  const std::string dollar = "write parameters as :name, not $1 (and no dollar-quoted strings)";
  // A dollar sign inside quotes is accepted, so the third text is refused for its $tag$ and not
  // for "a$". In 'a'' the doubled quote stands for a quote character, which leaves the string
  // open.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"select $1", dollar},
      {"select $$body$$", dollar},
      {"select \"a$\" , $tag$x$tag$", dollar},
      {"select 'open", "an unclosed quote"},
      {"select \"open", "an unclosed quote"},
      {"select 'a''", "an unclosed quote"},
      {"select /* open", "an unclosed comment"},
      {"select /* open *", "an unclosed comment"},
      {"select :a, :missing", "no value for :missing"},
  };
  for (const auto& [sql, message] : cases) {
    auto result = bind_text(sql);
    ASSERT_FALSE(result.has_value()) << sql;
    EXPECT_EQ(result.error(), message) << sql;
  }
}

TEST(BindNamedParameters, AsksForEachNameOnceInOrderOfFirstUse) {
  std::vector<std::string> asked;
  auto result = bind_named_parameters<int>("update t set a = :b, c = :a where :b > :a",
                                           [&](std::string_view name) -> std::optional<int> {
                                             // The size is read after the name is added, so b,
                                             // asked for first, gets 10 and a gets 20. The uses in
                                             // the where clause cause no further calls.
                                             asked.emplace_back(name);
                                             return static_cast<int>(asked.size()) * 10;
                                           });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->sql, "update t set a = $1, c = $2 where $1 > $2");
  EXPECT_EQ(asked, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(result->params, (std::vector<int>{10, 20}));
}

TEST(CheckStatementText, TakesEveryParameterAsGiven) {
  EXPECT_EQ(check_statement_text("select :anything, ':x', $"),
            "write parameters as :name, not $1 (and no dollar-quoted strings)");
  // Here the dollar sign is in a comment and is passed over, while the bare one above is refused.
  EXPECT_EQ(check_statement_text("select :anything -- $"), std::nullopt);
  EXPECT_EQ(check_statement_text("select 'a"), "an unclosed quote");
}

}  // namespace
}  // namespace qv
