/*
 * Checks how a model's JSON text becomes a ModelDef, or else a list of problems, each with the
 * path of the faulty member and a message. The valid texts are compared with definitions written
 * out in full; the faulty ones go through one table whose entries pair a text with its complete,
 * ordered list of problems. The messages are constants shared by the cases, so a changed wording
 * in the parser has to be changed here as well. Nothing here needs a database: whether the tables
 * and columns exist isn't a matter for the parser.
 */
#include "qvserver/src/data/model/model_definition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvserver/tests/data/support/problems.hpp"

namespace qv {
namespace {

// Compared in full, like the other messages below, so wording and punctuation count. It serves the
// table, key, tenant, audit, soft-delete and owner columns alike.
const std::string plain =
    "a plain column or table name: letters, digits and _, starting with a letter or _";
const std::string model_name = "the model's name, e.g. \"Plinthor.PanelModel\"";
const std::string soft_delete = "{ \"column\": \"status\", \"value\": \"Deleted\" }";
const std::string owner_message =
    "{ \"column\", \"table\", \"user_column\", \"value_column\", \"except_roles\": [roles that "
    "reach every row] }";
const std::string fields_message = "a list of the model's columns";
const std::string field_message = "a column name, or { \"name\", \"ro\", \"bind\", \"default\" }";
// Used when a listed field is the key, the tenant column or one of the audit columns and isn't
// read-only.
const std::string server_set =
    "the key, tenant and audit columns are set by the server; list them with \"ro\": true, or "
    "not at all";
const std::string owner_column =
    "the owner column can't be written through the model; list it with \"ro\": true, or not at "
    "all";

// A model M of table t with the given fields and further members.
std::string model(const std::string& fields, const std::string& more = "") {
  // The text in more is pasted right after the fields, so it has to begin with a comma; otherwise
  // the result is a JSON fault and not the case that was meant.
  return R"({"model": "M", "table": "t", "fields": )" + fields + more + "}";
}

// Starts with a comma to fit the second argument of model(). It leaves out except_roles, which is
// optional.
const std::string owner_rule =
    R"(, "owner": {"column": "team", "table": "members", "user_column": "user_id", "value_column": "team_id"})";

TEST(ParseModelDefinition, TheSmallestModelTakesEveryDefault) {
  auto parsed = parse_model_definition(R"({"model": "M", "table": "t", "fields": ["name"]})");
  ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(parsed.error());
  ModelDef expected;
  expected.model = "M";
  expected.table = "t";
  // A bare name stands for a field that is writable, bound and without a default, in the member
  // order name, ro, bind, default.
  expected.fields = {ModelField{"name", false, true, std::nullopt}};
  EXPECT_EQ(*parsed, expected);
  // The expected definition gets its key from the same struct default, so the comparison above
  // would pass with another default too. This line pins the value "id".
  EXPECT_EQ(parsed->key, "id");
}

TEST(ParseModelDefinition, ReadsAWholeModel) {
  // The text starts with two UTF-8 byte order marks, which the parser has to skip. They sit in an
  // ordinary literal because a raw string doesn't read escapes. The extra member "other" under
  // soft_delete is accepted, unlike unknown keys elsewhere. The key wid and the owner column team
  // are listed as read-only, without which the model would be refused.
  auto parsed = parse_model_definition("\xEF\xBB\xBF\xEF\xBB\xBF" R"({
    "model": "Plinthor.PanelModel", "table": "waivers", "key": "wid", "tenant_column": "org",
    "audit": {"created_by": "cb", "created": "c", "updated": "u"},
    "soft_delete": {"column": "status", "value": "", "other": 1},
    "read_only": true, "roles": ["admin", "staff"],
    "fields": ["title", {"name": "wid", "ro": true}, {"name": "note", "ro": "yes", "bind": false,
               "default": {"b": 1, "a": null}}, {"name": "flag", "bind": 1, "default": null},
               {"name": "team", "ro": true}],
    "owner": {"column": "team", "table": "members", "user_column": "user_id",
              "value_column": "team_id", "except_roles": ["admin"]}
  })");
  ASSERT_TRUE(parsed.has_value()) << testing::PrintToString(parsed.error());
  EXPECT_EQ(parsed->model, "Plinthor.PanelModel");
  EXPECT_EQ(parsed->table, "waivers");
  EXPECT_EQ(parsed->key, "wid");
  EXPECT_EQ(parsed->tenant_column, "org");
  EXPECT_EQ(parsed->created_by, "cb");
  EXPECT_EQ(parsed->created, "c");
  EXPECT_EQ(parsed->updated, "u");
  EXPECT_EQ(parsed->soft_delete, (SoftDeleteRule{"status", ""}));
  EXPECT_TRUE(parsed->read_only);
  EXPECT_EQ(parsed->roles, (std::vector<std::string>{"admin", "staff"}));
  // "ro" and "bind" count just as JSON booleans: "ro": "yes" leaves the field writable and "bind":
  // 1 leaves it bound. A default is kept as JSON text with its object keys sorted, so {"b": 1,
  // "a": null} comes back with a first. A default of null is the text "null", which differs from
  // having no default.
  EXPECT_EQ(parsed->fields, (std::vector<ModelField>{
                                {"title", false, true, std::nullopt},
                                {"wid", true, true, std::nullopt},
                                {"note", false, false, R"({"a":null,"b":1})"},
                                {"flag", false, true, "null"},
                                {"team", true, true, std::nullopt},
                            }));
  EXPECT_EQ(parsed->owner, (OwnerRule{"team", "members", "user_id", "team_id", {"admin"}}));
}

TEST(ParseModelDefinition, ReportsEveryProblemInOrder) {
  // 63 characters is the longest name accepted, which is also PostgreSQL's limit for identifiers
  // at its usual setting. The cases use it as it is and with one more letter.
  const std::string n63(63, 'c');
  // Order matters in the lists: unknown keys come first and sorted, then the problems of the known
  // members. An empty list means the text is accepted. A faulty part can give two problems: the
  // soft-delete column "1status" is reported for its name and again for the whole rule, while the
  // column 5, no string at all, gives just the second. With "key": "wid", id is an ordinary field
  // and isn't reported. In the last case id is both key and owner column, so it breaks two rules
  // and is listed twice.
  const std::vector<ProblemCase> cases = {
      {"[]", {{"", "a model is a JSON object"}}},
      {R"({"zebra": 1, "alpha": 2, "mode": 3})",
       {{"alpha", "unknown key"},
        {"mode", "unknown key"},
        {"zebra", "unknown key"},
        {"model", model_name},
        {"table", "required"},
        {"fields", fields_message}}},
      // Names.
      {R"({"model": "", "table": "t", "fields": ["a"]})", {{"model", model_name}}},
      {R"({"model": ".M", "table": "t", "fields": ["a"]})", {{"model", model_name}}},
      {R"({"model": ")" + std::string(129, 'm') + R"(", "table": "t", "fields": ["a"]})",
       {{"model", model_name}}},
      {R"({"model": "M", "table": "a-b", "fields": ["a"]})", {{"table", plain}}},
      {R"({"model": "M", "table": 5, "fields": ["a"]})", {{"table", plain}}},
      {R"({"model": "M", "table": ")" + n63 + R"(", "fields": [")" + n63 + R"("]})", {}},
      {R"({"model": "M", "table": ")" + n63 + R"(c", "fields": [")" + n63 + R"(c"]})",
       {{"table", plain}, {"fields[0]", field_message}}},
      {model(R"(["a"])", R"(, "key": "k-1", "tenant_column": 5)"),
       {{"key", plain}, {"tenant_column", plain}}},
      {model(R"(["a"])", R"(, "roles": ["Admin"])"), {{"roles", "a list of role names, e.g. [\"admin\"]"}}},
      {model(R"(["a"])", R"(, "roles": [")" + std::string(41, 'r') + R"("])"),
       {{"roles", "a list of role names, e.g. [\"admin\"]"}}},
      {model(R"(["a"])", R"(, "roles": [], "read_only": 1)"), {{"read_only", "true or false"}}},
      // Audit columns.
      {model(R"(["a"])", R"(, "audit": [])"),
       {{"audit", "an object: { \"created_by\", \"created\", \"updated\" }"}}},
      {model(R"(["a"])", R"(, "audit": {"z": 1, "b": 1, "created": "1x", "updated": 5})"),
       {{"audit.b", "unknown key"},
        {"audit.z", "unknown key"},
        {"audit.created", plain},
        {"audit.updated", plain}}},
      // Soft delete.
      {model(R"(["a"])", R"(, "soft_delete": {"column": "1status", "value": "Deleted"})"),
       {{"soft_delete.column", plain}, {"soft_delete", soft_delete}}},
      {model(R"(["a"])", R"(, "soft_delete": {"column": 5, "value": "Deleted"})"),
       {{"soft_delete", soft_delete}}},
      {model(R"(["a"])", R"(, "soft_delete": {"column": "status"})"), {{"soft_delete", soft_delete}}},
      {model(R"(["a"])", R"(, "soft_delete": {"column": "status", "value": 0})"),
       {{"soft_delete", soft_delete}}},
      {model(R"(["a"])", R"(, "soft_delete": "status")"), {{"soft_delete", soft_delete}}},
      // Fields.
      {model("[]"), {{"fields", fields_message}}},
      {model("{}"), {{"fields", fields_message}}},
      {R"({"model": "M", "table": "t"})", {{"fields", fields_message}}},
      {model(R"(["name", "name"])"), {{"fields[1]", "listed twice"}}},
      {model(R"(["id", "name"])"), {{"fields.id", server_set}}},
      {model(R"([{"name": "id", "ro": true}, "name"])"), {}},
      {model(R"([{"name": "a", "zz": 1, "bb": 2}])"), {{"fields[0].bb", "unknown key"}}},
      {model(R"([{"ro": true}, {"name": "1a"}, 5, "a b", "ok"])"),
       {{"fields[0].name", "a plain column name"},
        {"fields[1].name", "a plain column name"},
        {"fields[2]", field_message},
        {"fields[3]", field_message}}},
      // A dropped element gives no name, so no "listed twice" after it.
      {model(R"([{"name": "a", "x": 1}, "a"])"), {{"fields[0].x", "unknown key"}}},
      // Server-set columns must be read-only.
      {model(R"(["wid", "org", "cb", "c", "u", "id"])",
             R"(, "key": "wid", "tenant_column": "org", "audit": {"created_by": "cb", "created": "c", "updated": "u"})"),
       {{"fields.wid", server_set},
        {"fields.org", server_set},
        {"fields.cb", server_set},
        {"fields.c", server_set},
        {"fields.u", server_set}}},
      // Owner rules.
      {model(R"(["a"])", R"(, "owner": {"column": "team"})"), {{"owner", owner_message}}},
      {model(R"(["a"])", R"(, "owner": [])"), {{"owner", owner_message}}},
      {model(R"(["a"])",
             R"(, "owner": {"y": 1, "x": 1, "column": "t-1", "table": "m", "user_column": "u", "value_column": 5, "except_roles": ["A"]})"),
       {{"owner.x", "unknown key"},
        {"owner.y", "unknown key"},
        {"owner.column", plain},
        {"owner.except_roles", "a list of role names"},
        {"owner", owner_message}}},
      {model(R"(["a", "team"])", owner_rule), {{"fields.team", owner_column}}},
      {model(R"(["a", {"name": "team", "ro": true}])", owner_rule), {}},
      {model(R"(["id"])", R"(, "owner": {"column": "id", "table": "m", "user_column": "u", "value_column": "v"})"),
       {{"fields.id", server_set}, {"fields.id", owner_column}}},
  };
  for (const auto& c : cases) {
    // Puts the text of the case into a failure message, as the comparison alone wouldn't tell
    // which entry failed.
    SCOPED_TRACE(c.file);
    EXPECT_EQ(problems_of(parse_model_definition(c.file)), c.problems);
  }
}

// The string "true" isn't the boolean true, and it raises no problem either: the field quietly
// stays writable.
TEST(ParseModelDefinition, AFieldWithAStringRoIsWritable) {
  auto parsed = parse_model_definition(model(R"([{"name": "a", "ro": "true"}])"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->fields[0].ro);
  // ...so a server-set column given that way is refused.
  EXPECT_EQ(problems_of(parse_model_definition(model(R"([{"name": "id", "ro": "true"}])"))),
            (std::vector<DefinitionProblem>{{"fields.id", server_set}}));
}

// Text that isn't JSON leaves nothing to check further, so the list has one entry with an empty
// path, not a series of complaints about absent members.
TEST(ParseModelDefinition, AJsonFaultIsTheOnlyProblem) {
  auto problems = problems_of(parse_model_definition("{\"model\": \"M\",, }"));
  // Stops here if the size is wrong, as the next lines read element 0.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "");
  // The column counts from 1: the brace is 1, "model" with its quotes is 2 to 8, the colon 9, the
  // space 10, "M" 11 to 13, the first comma 14 and the faulty second comma 15. Just the end of the
  // message is compared, so the reason before it may change.
  EXPECT_TRUE(problems[0].message.ends_with(" at line 1 column 15")) << problems[0].message;
}

}  // namespace
}  // namespace qv
