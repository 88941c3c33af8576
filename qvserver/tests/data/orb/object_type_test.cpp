/*
 * Feeds JSON text to parse_object_type and compares what comes back, either the finished type or a
 * list of problems, each a path into the document with a message. One test follows a full
 * definition through to every part of the result; a table then pairs faulty and borderline texts
 * with the exact problems expected, an empty list meaning that the text is accepted. with_method
 * builds the shell around a single method, so a case shows only what it varies. Messages are
 * compared whole, so their wording is pinned here as well as the rules. The password parameter
 * reader is also called directly, without a document around it.
 */
#include "qvserver/src/data/orb/object_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/tests/data/support/problems.hpp"

namespace qv {
namespace {

// These texts are the message half of a problem; the place comes from the path beside it. The
// parser's wording and these constants have to change together.
const std::string type_name = "the type's name, e.g. \"Plinthor.Waivers\"";
const std::string reserved = "a plain name, not success, rtn, tenant or user";
const std::string method_name = "a plain method name (discovery is built in)";
// The ellipsis is a single character, so a message written with three dots would not compare
// equal.
const std::string statement_sql = "a statement: { \"sql\": \"\u2026\" }";
const std::string hash_message = "a list of the statement's :parameters that are passwords";
const std::string dollar = "write parameters as :name, not $1 (and no dollar-quoted strings)";

// A type named T with the given state and one method m built from `method`.
std::string with_method(const std::string& method, const std::string& state = "{\"total\": 0}") {
  // Both arguments are pasted in as raw JSON, neither quoted nor checked. with_method("{}") gives
  // {"object": "T", "state": {"total": 0}, "methods": {"m": {}}}; the closing "}}" ends the
  // methods and the type.
  return R"({"object": "T", "state": )" + state + R"(, "methods": {"m": )" + method + "}}";
}

// The definition carries surplus members on purpose: "other" in a statement and "module" and
// "type" in a method raise no problem and leave no trace in the result.
TEST(ParseObjectType, ReadsAWholeType) {
  auto type = parse_object_type(R"({
    "object": "Plinthor.Waivers",
    "roles": ["staff", "admin-2"],
    "state": {"total": 0, "message": null, "filter": {"b": [1, 2], "a": "x"}},
    "methods": {
      "save": {"transaction": [
          {"sql": "update w set n = :n where id = :id", "expect": 1},
          {"sql": "select count(*) as total from w", "into": "total", "other": true}],
        "sql": "ignored", "return": "total", "roles": ["admin-2"], "module": 1, "type": "x"},
      "count": {"sql": "select count(*) as total from w where p = :password", "hash": ["password"]},
      "Discovery": {"adapter": "", "sql": 5, "expect": "bad"}
    }})");
  // Stops here on failure, because the lines below dereference the result; the problems are
  // printed to show why.
  ASSERT_TRUE(type.has_value()) << testing::PrintToString(type.error());
  EXPECT_EQ(type->name, "Plinthor.Waivers");
  EXPECT_EQ(type->roles, (std::vector<std::string>{"staff", "admin-2"}));
  // Fields are ordered by name, not as in the file, and each default is kept as compact JSON text
  // with its inner keys sorted too: {"b": [1, 2], "a": "x"} becomes {"a":"x","b":[1,2]}. A null
  // default is the text null, not a missing value.
  EXPECT_EQ(type->state, (std::vector<StateField>{{"filter", R"({"a":"x","b":[1,2]})"},
                                                  {"message", "null"},
                                                  {"total", "0"}}));
  // The size has to hold before the methods are indexed. They are sorted with upper case first, so
  // Discovery precedes count and save.
  ASSERT_EQ(type->methods.size(), 3u);
  // Once "adapter" is present it decides the form: the number under "sql" and the text under
  // "expect" are not reported, and an empty adapter name is accepted. The capital D matters, since
  // the table below refuses discovery in lower case.
  EXPECT_EQ(type->methods[0],
            (MethodDef{"Discovery", AdapterMethod{""}, {}, std::nullopt}));
  // A method with a lone "sql" becomes a list of one statement. The values are the expected row
  // count, the text, the password parameters and the state field for the result; a missing count
  // stays nullopt rather than becoming 0.
  EXPECT_EQ(type->methods[1],
            (MethodDef{"count",
                       MethodStatements{{std::nullopt,
                                         "select count(*) as total from w where p = :password",
                                         {"password"},
                                         std::nullopt}},
                       {},
                       std::nullopt}));
  // "transaction" wins over the "sql" beside it, whose text appears nowhere here. The count and
  // "into" belong to single statements, while the roles and the return field belong to the whole
  // method.
  EXPECT_EQ(type->methods[2],
            (MethodDef{"save",
                       MethodStatements{{1, "update w set n = :n where id = :id", {}, std::nullopt},
                                        {std::nullopt, "select count(*) as total from w", {}, "total"}},
                       {"admin-2"},
                       "total"}));
}

// Two marks are put in front, so a reader that strips just one would still fail.
TEST(ParseObjectType, SkipsLeadingByteOrderMarks) {
  const std::string file = R"({"object": "T", "methods": {"m": {"sql": "select 1"}}})";
  auto plain = parse_object_type(file);
  auto marked = parse_object_type("\xEF\xBB\xBF\xEF\xBB\xBF" + file);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*plain, *marked);
}

// An empty path stands for the document as a whole.
TEST(ParseObjectType, RefusesWhatIsNotAnObject) {
  EXPECT_EQ(problems_of(parse_object_type("[]")),
            (std::vector<DefinitionProblem>{{"", "an object type is a JSON object"}}));
  // Text that isn't JSON gives one problem and no further checks. Counting from 1, the closing
  // brace of {"object": } is character 12, the first place where a value was needed.
  auto broken = problems_of(parse_object_type("{\"object\": }"));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].path, "");
  // Only the end is compared, which leaves the wording before the position free.
  EXPECT_TRUE(broken[0].message.ends_with(" at line 1 column 12")) << broken[0].message;
}

// Problems follow the checks, not the file: unknown keys come sorted, so alpha precedes zeta, and
// state fields are reported before methods, both by name. A bad statement in a transaction doesn't
// hide the next: items 1, 2 and 3 are each reported by their index from 0. In the case with
// reserved state names, message is present too but is allowed.
TEST(ParseObjectType, ReportsEveryProblemInOrder) {
  // Made only of plain letters, so its length is the sole reason for the refusal. For roles the
  // table shows both sides of the limit: 40 characters pass and 41 don't.
  const std::string n129(129, 'x');
  // A row count must be written as a plain unsigned integer: 18446744073709551615, the largest
  // 64-bit value, passes and one more doesn't, while -0, 1.0 and 1e3 are refused although they are
  // whole numbers. Dollar signs inside quotes or comments don't count as parameters. The hash name
  // "pass" is accepted because ":pass" occurs within ":password", but "1a" is refused even though
  // ":1a" is in the text, as it isn't a plain name.
  const std::vector<ProblemCase> cases = {
      {"{}", {{"object", type_name}, {"methods", "an object of methods"}}},
      {R"({"zeta": 1, "object": "T", "alpha": 2, "methods": {"m": {"sql": "x"}}})",
       {{"alpha", "unknown key"}, {"zeta", "unknown key"}}},
      // Type names.
      {R"({"object": ".T", "methods": {"m": {"sql": "x"}}})", {{"object", type_name}}},
      {R"({"object": "", "methods": {"m": {"sql": "x"}}})", {{"object", type_name}}},
      {R"({"object": ")" + n129 + R"(", "methods": {"m": {"sql": "x"}}})", {{"object", type_name}}},
      {R"({"object": "a b", "methods": {"m": {"sql": "x"}}})", {{"object", type_name}}},
      {R"({"object": 5, "methods": {"m": {"sql": "x"}}})", {{"object", type_name}}},
      // Roles.
      {R"({"object": "T", "roles": ["Admin"], "methods": {"m": {"sql": "x"}}})",
       {{"roles", "a list of role names"}}},
      {R"({"object": "T", "roles": [")" + std::string(41, 'r') +
           R"("], "methods": {"m": {"sql": "x"}}})",
       {{"roles", "a list of role names"}}},
      {R"({"object": "T", "roles": "admin", "methods": {"m": {"sql": "x"}}})",
       {{"roles", "a list of role names"}}},
      {R"({"object": "T", "roles": ["a-b_1", ")" + std::string(40, 'r') +
           R"("], "methods": {"m": {"sql": "x"}}})",
       {}},
      // State fields: the reserved names, a bad name, and the name of the methods list.
      {with_method(R"({"sql": "x"})",
                   R"({"user": 1, "tenant": 1, "success": 1, "rtn": 1, "message": 1, "1a": 1})"),
       {{"state.1a", reserved},
        {"state.rtn", reserved},
        {"state.success", reserved},
        {"state.tenant", reserved},
        {"state.user", reserved}}},
      {with_method(R"({"sql": "x"})", R"({"methods": []})"),
       {{"state.methods",
         "a plain name other than methods (the discovery answer lists the methods under it)"}}},
      {with_method(R"({"sql": "x"})", "[]"), {{"state", "an object: field \u2192 default value"}}},
      // Methods.
      {R"({"object": "T", "methods": {}})", {{"methods", "an object of methods"}}},
      {R"({"object": "T", "methods": []})", {{"methods", "an object of methods"}}},
      {R"({"object": "T", "methods": {"discovery": {"sql": "x"}, "2x": {"sql": "x"}, "ok": 5}})",
       {{"methods.2x", method_name},
        {"methods.discovery", method_name},
        {"methods.ok", "an object with \"sql\", \"transaction\" or \"adapter\""}}},
      {with_method(R"({"b": 1, "sql": 5, "a": 2})"), {{"methods.m.a", "unknown key"}}},
      {with_method(R"({"adapter": 5})"), {{"methods.m.adapter", "the adapter's name"}}},
      {with_method(R"({})"), {{"methods.m", statement_sql}}},
      {with_method(R"({"sql": " \n\t"})"), {{"methods.m", statement_sql}}},
      {with_method(R"({"transaction": []})"), {{"methods.m.transaction", "a list of statements"}}},
      {with_method(R"({"transaction": {"sql": "x"}})"),
       {{"methods.m.transaction", "a list of statements"}}},
      {with_method(R"({"transaction": [{"sql": "x"}, 5, {"sql": ""}, {"sql": "x", "into": "n"}]})"),
       {{"methods.m.transaction[1]", "a statement object"},
        {"methods.m.transaction[2]", statement_sql},
        {"methods.m.transaction[3].into", "\"n\" is not a state field"}}},
      // The scanner's messages.
      {with_method(R"({"sql": "select $1"})"), {{"methods.m.sql", dollar}}},
      {with_method(R"({"sql": "select 'a"})"), {{"methods.m.sql", "an unclosed quote"}}},
      {with_method(R"({"transaction": [{"sql": "x /* y"}]})"),
       {{"methods.m.transaction[0].sql", "an unclosed comment"}}},
      {with_method(R"({"sql": "select '$1', :a -- $2"})"), {}},
      // Row counts.
      {with_method(R"({"sql": "x", "expect": 1})"), {}},
      {with_method(R"({"sql": "x", "expect": 0})"), {}},
      {with_method(R"({"sql": "x", "expect": 18446744073709551615})"), {}},
      {with_method(R"({"sql": "x", "expect": 18446744073709551616})"),
       {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "expect": -1})"), {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "expect": -0})"), {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "expect": 1.5})"), {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "expect": 1.0})"), {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "expect": 1e3})"), {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "expect": "1"})"), {{"methods.m.expect", "a row count"}}},
      // Password parameters: a substring test on the text.
      {with_method(R"({"sql": "select :password", "hash": ["pass"]})"), {}},
      {with_method(R"({"sql": "select :password", "hash": []})"), {}},
      {with_method(R"({"sql": "select :password", "hash": ["other"]})"),
       {{"methods.m.hash", hash_message}}},
      {with_method(R"({"sql": "select :password", "hash": "password"})"),
       {{"methods.m.hash", hash_message}}},
      {with_method(R"({"sql": "select :1a", "hash": ["1a"]})"), {{"methods.m.hash", hash_message}}},
      {with_method(R"({"sql": "select :password", "hash": [5]})"),
       {{"methods.m.hash", hash_message}}},
      // Results stored in the state.
      {with_method(R"({"sql": "x", "into": 5})"), {{"methods.m.into", "a state field"}}},
      {with_method(R"({"sql": "x", "into": "total"})"), {}},
      {with_method(R"({"sql": "x", "into": "a\"b"})"),
       {{"methods.m.into", "\"a\\\"b\" is not a state field"}}},
      {with_method(R"({"sql": "x", "into": "a\u0001\\"})"),
       {{"methods.m.into", "\"a\\u{1}\\\\\" is not a state field"}}},
      // A field dropped for its name is no state field either.
      {with_method(R"({"sql": "x", "into": "user"})", R"({"user": 1})"),
       {{"state.user", reserved}, {"methods.m.into", "\"user\" is not a state field"}}},
      // At most one statement member is reported: expect, then into, then hash.
      {with_method(R"({"sql": "x", "expect": -1, "into": 5, "hash": 5})"),
       {{"methods.m.expect", "a row count"}}},
      {with_method(R"({"sql": "x", "into": 5, "hash": 5})"), {{"methods.m.into", "a state field"}}},
      {with_method(R"({"sql": "x", "into": "total", "hash": 5})"), {{"methods.m.hash", hash_message}}},
      // Return values and method roles.
      {with_method(R"({"sql": "x", "return": "total"})"), {}},
      {with_method(R"({"sql": "x", "return": "other"})"), {{"methods.m.return", "a state field"}}},
      {with_method(R"({"sql": "x", "return": 5})"), {{"methods.m.return", "a state field"}}},
      {R"({"object": "T", "methods": {"m": {"sql": "x", "return": "total"}}})",
       {{"methods.m.return", "a state field"}}},
      {with_method(R"({"sql": "x", "roles": ["A"]})"), {{"methods.m.roles", "a list of role names"}}},
      {with_method(R"({"adapter": "a", "roles": [], "return": "total"})"), {}},
      // A fault of the statement form skips the rest of the method.
      {with_method(R"({"sql": "$", "return": 5, "roles": 5})"), {{"methods.m.sql", dollar}}},
      {with_method(R"({"sql": "x", "return": 5, "roles": 5})"), {{"methods.m.return", "a state field"}}},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what tells which input failed.
    SCOPED_TRACE(c.file);
    // Whole lists are compared: a missing, extra or misplaced problem fails the case.
    EXPECT_EQ(problems_of(parse_object_type(c.file)), c.problems);
  }
}

// The answer is all or nothing: one name that isn't in the text voids the whole list.
TEST(ReadPasswordParameters, ChecksEachNameAgainstTheText) {
  EXPECT_EQ(read_password_parameters(Json::parse(R"(["a", "b"])"), "x :a :b"),
            (std::vector<std::string>{"a", "b"}));
  // "a" would pass by itself, but ":c" is nowhere in the text, so the result is nullopt and not a
  // list holding just "a".
  EXPECT_EQ(read_password_parameters(Json::parse(R"(["a", "c"])"), "x :a :b"), std::nullopt);
  // Something other than a list is a fault too, unlike an empty list, which the table above
  // accepts.
  EXPECT_EQ(read_password_parameters(Json::parse("{}"), "x"), std::nullopt);
}

}  // namespace
}  // namespace qv
