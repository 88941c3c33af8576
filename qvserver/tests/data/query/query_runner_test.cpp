// The query runner: the statements it builds, and its runs against the test cluster, each test
// in a database of its own.
#include "qvserver/src/data/query/query_runner.hpp"

#include <gtest/gtest.h>

#include "qvserver/tests/data/support/data_answer.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

// Both filters carry an exclusion, so a statement shows for each whether a value was given (an
// equality) or not (IS DISTINCT FROM).
QueryDef list_query() {
  QueryDef q;
  q.query = "Members.List";
  q.table = "members";
  q.tenant_column = "org";
  q.columns = {"name", "mail"};
  q.search = {"name", "mail"};
  q.sort = {"mail", "name"};
  q.filters = {{"kind", "member_kind", {"guest"}}, {"status", "state", {"Deleted"}}};
  q.limit = 100;
  return q;
}

// Puts either outcome on one line: the refusal's text, or the SQL followed by its parameters in
// placeholder order, so the first value after a bar is $1.
std::string describe(const DataResult<SqlStatement>& r) {
  if (!r) return refusal_text(r.error());
  std::string out = r->sql;
  for (const PgParam& p : r->params) out += " | " + param_text(p).value_or("NULL");
  return out;
}

TEST(QueryStatements, TextsAndParameters) {
  const QueryDef q = list_query();
  // Without these parts the statement keeps WHERE true, which lets conditions be appended with
  // AND, and sorts by the key alone.
  QueryDef bare = q;
  bare.tenant_column.reset();
  bare.sort.clear();
  bare.search.clear();
  bare.filters.clear();
  struct Case {
    const QueryDef* query;
    Json data;
    const char* expected;
  };
  // In the first case the search text is trimmed, its percent sign, underscore and backslash are
  // escaped, and it is wrapped in percent signs; both search columns share $4. IS DISTINCT FROM
  // keeps rows whose column is NULL, which a plain inequality would drop. An absent or empty sort
  // falls back to mail, the first sort column, and a direction that isn't text counts as
  // ascending, as the 1 in the second case shows.
  const Case cases[] = {
      {&q, {{"filters", {{"kind", "staff"}}}, {"search", " 50%_off\\ "}, {"sort", "name"}, {"direction", "Desc"}},
       R"(SELECT "id", "name", "mail" FROM "members" WHERE true AND "org" = $1 AND "member_kind" = $2 )"
       R"(AND "state" IS DISTINCT FROM $3 AND ("name"::text ILIKE $4 OR "mail"::text ILIKE $4) )"
       R"(ORDER BY "name" DESC NULLS LAST, "id" LIMIT 100 | 7 | staff | Deleted | %50\%\_off\\%)"},
      {&q, {{"filters", {{"kind", "All"}, {"status", nullptr}}}, {"search", "   "}, {"direction", 1}},
       R"(SELECT "id", "name", "mail" FROM "members" WHERE true AND "org" = $1 AND "member_kind" IS DISTINCT FROM $2 )"
       R"(AND "state" IS DISTINCT FROM $3 ORDER BY "mail" ASC NULLS FIRST, "id" LIMIT 100 | 7 | guest | Deleted)"},
      {&q, {{"filters", {{"kind", ""}, {"status", 3}}}, {"sort", ""}, {"direction", "ASC"}},
       R"(SELECT "id", "name", "mail" FROM "members" WHERE true AND "org" = $1 AND "member_kind" IS DISTINCT FROM $2 )"
       R"(AND "state" = $3 ORDER BY "mail" ASC NULLS FIRST, "id" LIMIT 100 | 7 | guest | 3)"},
      {&bare, {{"filters", nullptr}, {"direction", "desc"}},
       R"(SELECT "id", "name", "mail" FROM "members" WHERE true ORDER BY "id" LIMIT 100)"},
      // The first fault answers, in the order filters, search, direction, sort.
      {&q, {{"filters", Json::array()}, {"search", "x"}}, "BadRequest: filters is an object"},
      {&q, {{"filters", {{"zeta", 1}, {"alpha", 1}}}}, "BadRequest: Members.List has no filter alpha"},
      {&bare, {{"search", " x "}, {"direction", "up"}}, "BadRequest: Members.List can't be searched"},
      {&q, {{"direction", "UP"}, {"sort", "x"}}, "BadRequest: direction up: asc or desc"},
      {&q, {{"direction", ""}}, "BadRequest: direction : asc or desc"},
      {&q, {{"sort", "Name"}}, "BadRequest: Members.List can't be sorted by Name"},
      {&bare, {{"sort", "id"}}, "BadRequest: Members.List can't be sorted by id"},
  };
  // Tenant 7 is bound only when the query has a tenant column, so bare has no parameters. Of two
  // unknown filters alpha is named, not zeta, because a Json object holds its members in name
  // order.
  for (const Case& k : cases) EXPECT_EQ(describe(query_statement(*k.query, k.data, 7)), k.expected) << k.data;
}

std::unique_ptr<QueryEntry> entry(const std::string& text) {
  auto parsed = parse_query_definition(text);
  // ASSERT macros can't be used in a function that returns a value, so a bad text records a
  // failure and the test goes on with an empty definition.
  if (!parsed) ADD_FAILURE() << "bad query definition: " << text;
  return std::make_unique<QueryEntry>(std::make_shared<const QueryDef>(parsed.value_or(QueryDef{})));
}

struct Queries : test::PgDatabaseTest {
  void SetUp() override {
    PgDatabaseTest::SetUp();
    // A fatal failure in the base SetUp only ends that call; without this check the statements
    // below would run with no database ready.
    if (HasFatalFailure()) return;
    sql("CREATE TABLE tasks (id int, title varchar(30), status text, org int)");
    // Row 4 resembles the search text of row 3: with unescaped wildcards, 50%_off would match "50
    // percent off" as well. The other rows add a NULL status, a NULL key and a second tenant.
    sql("INSERT INTO tasks VALUES (1, 'Plan', 'Open', 1), (2, 'Ship', 'Deleted', 1), (3, 'Fix 50%_off', NULL, 1), "
        "(4, 'Good 50 percent off', 'Done', 1), (NULL, 'keyless', 'Open', 1), (6, 'elsewhere', 'Open', 2)");
  }

  // The ids of the rows answered, or the refusal.
  std::string ids(QueryEntry& e, const Json& data, std::optional<std::int64_t> tenant = 1) {
    auto r = run_orb_query(e, c, data, tenant);
    if (!r) return refusal_text(r.error());
    std::string out;
    // A row without a key shows up as the word null.
    for (const Json& row : (*r)["recordSet"]["rows"]) out += (out.empty() ? "" : " ") + json_dump(row["id"]);
    EXPECT_EQ((*r)["recordSet"]["count"], (*r)["recordSet"]["rows"].size());
    return out;
  }
};

const char* tasks_query = R"({"query": "Tasks", "table": "tasks", "tenant_column": "org",
  "columns": ["title", "status"], "search": ["title", "status"], "sort": ["status", "title"],
  "filters": {"status": {"column": "status", "all_excludes": ["Deleted"]}}, "limit": 10})";

TEST_F(Queries, AnswersTheRowsAsARecordSet) {
  auto e = entry(R"({"query": "Tasks", "table": "tasks", "tenant_column": "org", "columns": ["title", "status"],
    "limit": 2})");
  auto r = run_orb_query(*e, c, nullptr, 1);
  ASSERT_TRUE(r);
  // The limit of 2 cuts off tenant 1's five rows, and Ship appears although it is Deleted because
  // this query defines no filter. The key is answered as id but has no schema entry; len is 30 for
  // varchar(30) and null for text, which has no length.
  EXPECT_EQ(json_dump(*r),
            R"({"command":"query","message":"","recordSet":{"count":2,"rows":[{"cell":["Plan","Open"],"id":1},)"
            R"({"cell":["Ship","Deleted"],"id":2}],"schema":[{"bind":true,"len":30,"name":"title","ord":0,"ro":true,)"
            R"("type":"string"},{"bind":true,"len":null,"name":"status","ord":1,"ro":true,"type":"string"}]},)"
            R"("success":true})");
  // A query with a tenant column refuses a session without a tenant instead of answering every
  // tenant's rows.
  EXPECT_EQ(ids(*e, nullptr, std::nullopt), "Forbidden: this session has no tenant");
  EXPECT_EQ(ids(*e, nullptr, 2), "6");
}

// The answer written straight from the rows is the text of the answer built as JSON values,
// byte for byte, for every kind of cell: NULL, each number type and its extremes, text with
// quotes, controls and non-ASCII letters, booleans, times with and without a zone, json and
// jsonb, a key that isn't an integer, and no rows at all.
TEST_F(Queries, AnswerTextIsTheWritersText) {
  sql("CREATE TABLE kinds (k text PRIMARY KEY, i2 smallint, i4 int, i8 bigint, o oid, r real, d double precision, "
      "n numeric, b boolean, t text, ts timestamp, tz timestamptz, dt date, j json, jb jsonb, by bytea)");
  // The rows aim at values where two writers could differ: negative zero, NaN and infinities, the
  // numeric 12.50 with its trailing zero, and the json number 1e400, which is too large for a
  // double.
  sql("INSERT INTO kinds VALUES "
      "('a', -32768, 2147483647, -9223372036854775808, 4294967295, 1.5, -0.0, 12.50, true, "
      "E'quote \" back \\\\ tab \\t nul-free caf\u00e9 \u20ac', '2024-01-02 03:04:05.5', "
      "'2024-01-02 03:04:05+05:30', '2024-01-02', '{\"b\": [1, 2.5, null], \"a\": \"x\"}', '{\"z\": 1}', '\\x00ff'), "
      "('b', NULL, NULL, NULL, NULL, 'NaN', 'Infinity', NULL, false, '', NULL, NULL, NULL, '[]', '\"s\"', NULL), "
      "('c', 0, -1, 9223372036854775807, 0, 3.4e38, 1e-300, -0.001, NULL, 'plain', 'infinity', '-infinity', NULL, "
      "'1e400', 'null', '')");
  auto e = entry(R"({"query": "Kinds", "table": "kinds", "key": "k", "columns": ["i2", "i4", "i8", "o", "r", "d",
    "n", "b", "t", "ts", "tz", "dt", "j", "jb", "by"], "sort": ["k"], "filters": {"t": "t"}, "limit": 10})");
  // Null data answers all three rows; the filter matches none and covers the empty list. The query
  // has no tenant column, so a missing tenant is accepted.
  for (const Json& data : {Json(nullptr), Json{{"filters", {{"t", "nothing"}}}}}) {
    auto built = run_orb_query(*e, c, data, std::nullopt);
    auto text = run_orb_query_text(*e, c, data, std::nullopt);
    ASSERT_TRUE(built && text) << data;
    // The two forms are compared with each other, so a change to the output format must be made in
    // both.
    EXPECT_EQ(*text, json_dump(*built)) << data;
  }
  // The text form refuses bad data just as the other does.
  EXPECT_EQ(run_orb_query_text(*e, c, {{"sort", "x"}}, std::nullopt).error().message, "Kinds can't be sorted by x");
}

TEST_F(Queries, FiltersSearchAndSort) {
  // The default order is status ascending with NULLs first: row 3 has no status, 4 is Done, and 1
  // and the keyless row are Open, where the ascending key puts NULL last. Row 2 is excluded as
  // Deleted and row 6 belongs to tenant 2.
  auto e = entry(tasks_query);
  // Not given, "All", "" and null keep the exclusion, and NULLs stay; a value replaces it.
  EXPECT_EQ(ids(*e, nullptr), "3 4 1 null");
  for (const Json& value : {Json("All"), Json(""), Json(nullptr)})
    EXPECT_EQ(ids(*e, {{"filters", {{"status", value}}}}), "3 4 1 null") << value;
  // Had the exclusion stayed in force beside the value, this would answer nothing.
  EXPECT_EQ(ids(*e, {{"filters", {{"status", "Deleted"}}}}), "2");
  // Only the exact spelling "All" means no filter; "all" is an ordinary value that no row has.
  EXPECT_EQ(ids(*e, {{"filters", {{"status", "all"}}}}), "");
  // "%" and "_" are looked for literally, in every search column, ignoring case.
  EXPECT_EQ(ids(*e, {{"search", "50%_OFF"}}), "3");
  // The match is in status, the second search column, as no title contains the word.
  EXPECT_EQ(ids(*e, {{"search", "open"}}), "1 null");
  // Descending puts NULLs last; the key breaks ties in its own order.
  EXPECT_EQ(ids(*e, {{"direction", "DESC"}}), "1 null 4 3");
  // The keyless row comes before Plan because the comparison goes by bytes, where lower case
  // follows upper case; a linguistic collation would swap the two.
  EXPECT_EQ(ids(*e, {{"sort", "title"}, {"direction", "desc"}}), "null 1 4 3");
  // A filter is addressed by its defined name, and Tasks has only status.
  EXPECT_EQ(ids(*e, {{"filters", {{"state", 1}}}}), "BadRequest: Tasks has no filter state");
}

TEST_F(Queries, CountStopsAtTheLimit) {
  auto e = entry(R"({"query": "Tasks", "table": "tasks", "columns": ["title"], "limit": 3})");
  // The table has six rows. The helper also compares count with the rows sent, so count is 3 here,
  // not the number of matches.
  EXPECT_EQ(ids(*e, nullptr), "1 2 3");
}

TEST_F(Queries, SchemaMismatchUntilTheColumnsExist) {
  auto e = entry(R"({"query": "Late", "table": "late", "key": "k", "columns": ["a"], "sort": ["b"],
    "filters": {"f": "c"}})");
  // The same entry serves the whole test, so a failed check must not be remembered: each later run
  // has to look at the schema again.
  EXPECT_EQ(ids(*e, nullptr), "SchemaMismatch: query Late: table or view \"late\" doesn't exist");
  sql("CREATE TABLE late (a text)");
  // Key, sort and filter columns are checked as well as the answered ones; a exists, so it isn't
  // listed.
  EXPECT_EQ(ids(*e, nullptr), R"(SchemaMismatch: query Late: "late" has no column ["k", "b", "c"])");
  sql("DROP TABLE late");
  sql("CREATE VIEW late AS SELECT id AS k, title AS a, status AS b, status AS c FROM tasks WHERE id < 3");
  // A view serves as well as a table. Sorting by b, the status, puts Deleted (2) before Open (1).
  EXPECT_EQ(ids(*e, nullptr), "2 1");
}

}  // namespace
}  // namespace qv
