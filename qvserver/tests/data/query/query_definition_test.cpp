/*
 * Feeds JSON texts to parse_query_definition and checks either the QueryDef it yields or the full
 * list of problems, each a path and a message. The accepted texts cover the defaults and a
 * definition with every member set; the refused ones show that reading goes on after a fault, so
 * one text can report several. The query helper supplies a valid base, which leaves the added
 * members as the only possible cause of a problem.
 */
#include "qvserver/src/data/query/query_definition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/tests/data/support/problems.hpp"

namespace qv {
namespace {

const std::string plain = "a plain column or table name";
const std::string column_list = "a list of plain column names";
const std::string query_name = "the query's name, e.g. \"Members.List\"";
const std::string returns = "the columns the query returns";
// One message serves every fault in a filter: a bad name, a missing or bad column, or a bad
// all_excludes.
const std::string filter_message =
    "a column name, or { \"column\": \"status\", \"all_excludes\": [\"Deleted\"] }";
const std::string limit_message = "1 to 100000 rows";

// A query Q of table t with the given further members.
std::string query(const std::string& more) {
  // The text goes in just before the closing brace, so it must start with a comma unless it is
  // empty.
  return R"({"query": "Q", "table": "t", "columns": ["a"])" + more + "}";
}

TEST(ParseQueryDefinition, TheSmallestQueryTakesEveryDefault) {
  auto parsed = parse_query_definition(R"({"query": "Q", "table": "t", "columns": ["a"]})");
  ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(parsed.error());
  QueryDef expected;
  expected.query = "Q";
  expected.table = "t";
  expected.columns = {"a"};
  // Comparing the whole struct also covers members the text doesn't give; the two checks below pin
  // the default values themselves, which QueryDef would otherwise supply to both sides.
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(parsed->key, "id");
  EXPECT_EQ(parsed->limit, 1000u);
  // Empty search and sort lists are the same as none.
  EXPECT_EQ(parse_query_definition(query(R"(, "search": [], "sort": [])")), parsed);
}

TEST(ParseQueryDefinition, ReadsAWholeQuery) {
  // The text opens with a UTF-8 byte order mark, which must be skipped. It sits in a literal of
  // its own because a raw string doesn't read escapes.
  auto parsed = parse_query_definition("\xEF\xBB\xBF" R"({
    "query": "Members.List", "table": "member_view", "key": "mid", "tenant_column": "org",
    "columns": ["name", "mail"], "search": ["name", "mail"], "sort": ["mail", "name"],
    "filters": {"status": {"column": "state", "all_excludes": ["Deleted", ""], "note": 1},
                "kind": "member_kind", "age": {"column": "age", "all_excludes": []}},
    "roles": ["staff"], "limit": 100000})");
  ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(parsed.error());
  EXPECT_EQ(parsed->query, "Members.List");
  EXPECT_EQ(parsed->table, "member_view");
  EXPECT_EQ(parsed->key, "mid");
  EXPECT_EQ(parsed->tenant_column, "org");
  EXPECT_EQ(parsed->columns, (std::vector<std::string>{"name", "mail"}));
  EXPECT_EQ(parsed->search, (std::vector<std::string>{"name", "mail"}));
  EXPECT_EQ(parsed->sort, (std::vector<std::string>{"mail", "name"}));
  // Filters come out in name order, not in the order of the text. The short form "kind":
  // "member_kind" equals an object without all_excludes, an empty string is kept as an excluded
  // value, and the extra member note is ignored.
  EXPECT_EQ(parsed->filters, (std::vector<QueryFilter>{{"age", "age", {}},
                                                       {"kind", "member_kind", {}},
                                                       {"status", "state", {"Deleted", ""}}}));
  EXPECT_EQ(parsed->roles, (std::vector<std::string>{"staff"}));
  EXPECT_EQ(parsed->limit, 100000u);
}

TEST(ParseQueryDefinition, ReportsEveryProblemInOrder) {
  // Problems inside one object follow byte order of the names, so Columns comes before
  // all_excludes and filters.2nd before filters.c. A malformed columns list is reported twice,
  // once for its form and once because no columns are left; an empty list gets only the second
  // message. The filter 2nd fails by its name alone, since its column x is plain.
  const std::vector<ProblemCase> cases = {
      {R"("members")", {{"", "a query is a JSON object"}}},
      {"{}", {{"query", query_name}, {"table", "required (a table, or a view for joins)"}, {"columns", returns}}},
      {query(R"(, "all_excludes": [], "Columns": 1)"),
       {{"Columns", "unknown key"}, {"all_excludes", "unknown key"}}},
      // Names.
      {R"({"query": "", "table": "t", "columns": ["a"]})", {{"query", query_name}}},
      {R"({"query": ".Q", "table": "t", "columns": ["a"]})", {{"query", query_name}}},
      {R"({"query": ")" + std::string(129, 'q') + R"(", "table": "t", "columns": ["a"]})",
       {{"query", query_name}}},
      {R"({"query": "Q", "table": "public.members", "columns": ["a"]})", {{"table", plain}}},
      {query(R"(, "key": "a b", "tenant_column": [])"), {{"key", plain}, {"tenant_column", plain}}},
      // Columns.
      {R"({"query": "Q", "table": "t", "columns": "a"})", {{"columns", column_list}, {"columns", returns}}},
      {R"({"query": "Q", "table": "t", "columns": ["a", "b-c"]})",
       {{"columns", column_list}, {"columns", returns}}},
      {R"({"query": "Q", "table": "t", "columns": []})", {{"columns", returns}}},
      {query(R"(, "search": ["a", 5], "sort": "a")"), {{"search", column_list}, {"sort", column_list}}},
      // Filters.
      {query(R"(, "filters": ["status"])"), {{"filters", "an object: filter name \u2192 column"}}},
      {query(R"(, "filters": {"s": {"column": "state", "all_excludes": [1]}, "2nd": "x", "m": {"all_excludes": []}, "c": "a.b", "e": {"column": "e", "all_excludes": "x"}, "n": null})"),
       {{"filters.2nd", filter_message},
        {"filters.c", filter_message},
        {"filters.e", filter_message},
        {"filters.m", filter_message},
        {"filters.n", filter_message},
        {"filters.s", filter_message}}},
      // Roles.
      {query(R"(, "roles": ["Staff"])"), {{"roles", "a list of role names"}}},
      {query(R"(, "roles": [])"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(problems_of(parse_query_definition(c.file)), c.problems);
  }
}

TEST(ParseQueryDefinition, TakesOnlyAnIntegerLimitInRange) {
  // Both ends of the range are accepted.
  for (const std::string ok : {"1", "100000", "50"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(parse_query_definition(query(R"(, "limit": )" + ok)).has_value());
  }
  // 100.0 and 1e3 lie within the range but aren't written as integers. The last value is 2 to the
  // power 64, one more than an unsigned 64-bit integer holds.
  for (const std::string bad : {"100001", "0", "-5", "100.0", "1e3", "\"50\"", "null",
                                "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(problems_of(parse_query_definition(query(R"(, "limit": )" + bad))),
              (std::vector<DefinitionProblem>{{"limit", limit_message}}));
  }
}

}  // namespace
}  // namespace qv
