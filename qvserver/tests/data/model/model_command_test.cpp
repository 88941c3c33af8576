// Model commands: the statements they build, and their runs against the test cluster, each
// test in a database of its own.
#include "qvserver/src/data/model/model_command.hpp"

#include <gtest/gtest.h>

#include "qvserver/tests/data/support/data_answer.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

// Base definition for the statement tests: two writable fields with no default, the key column
// left at its default "id", and no tenant, owner, audit or soft-delete part. A test copies it and
// sets just the parts whose SQL it wants to see.
ModelDef table_model() {
  ModelDef m;
  m.model = "Waiver";
  m.table = "waivers";
  m.fields = {{"title", false, true, std::nullopt}, {"note", false, true, std::nullopt}};
  return m;
}

// The members are, in order, the model's owner column, the membership table, its user column, its
// value column and the roles the rule doesn't apply to. Tests compare the address of a rule as
// well as its content.
const OwnerRule team_owner{"team", "members", "user_id", "team_id", {"admin"}};

// One value and one NULL: a NULL still takes a placeholder and a parameter of its own, so the
// numbering doesn't shift when a field is cleared.
WrittenFields two_fields() { return {{"title", PgParam::text("T")}, {"note", PgParam::null()}}; }

// Needs no database: the builders are called directly and their text and parameters compared with
// what is written out here. The four definitions differ in which optional columns they name, and
// the three scopes in what the session brings.
TEST(ModelStatements, TextsAndParameters) {
  ModelDef plain = table_model();
  ModelDef scoped = table_model();
  scoped.tenant_column = "org";
  scoped.owner = team_owner;
  scoped.updated = "u";
  ModelDef audited = table_model();
  audited.tenant_column = "org";
  audited.created_by = "cb";
  audited.created = "c";
  audited.updated = "u";
  ModelDef soft = table_model();
  soft.soft_delete = SoftDeleteRule{"status", "Deleted"};
  soft.updated = "u";
  const ModelScope none{};
  // The members are tenant, user and owner rule. With tenant 7 and user 3 the two numbers stay
  // apart in the expected parameters, so a swap of the two would show.
  const ModelScope both{7, 3, &team_owner};
  // A tenant without a user: the insert below still names the "cb" column and sends NULL for it.
  const ModelScope tenant_only{7, std::nullopt, nullptr};
  struct Case {
    const char* what;
    SqlStatement built;
    SqlStatement expected;
  };
  // Placeholders follow the order of the text: written values, then the id, the tenant and last
  // the user in the owner subquery. In the scoped update "T" is $1 and NULL is $2, the update time
  // is now() and takes no number, so the id is $3, tenant 7 is $4 and user 3 is $5. An insert
  // appends tenant and creator after the fields, and with no column at all it falls back to
  // DEFAULT VALUES.
  const Case cases[] = {
      {"open with tenant and owner", open_statement(scoped, 5, both),
       {R"(SELECT "id", "title", "note" FROM "waivers" WHERE "id" = $1 AND "org" = $2 AND "team" IN )"
        R"((SELECT "members"."team_id" FROM "members" WHERE "members"."user_id" = $3))",
        {PgParam::integer(5), PgParam::integer(7), PgParam::integer(3)}}},
      {"update with tenant and owner", update_statement(scoped, two_fields(), "9", both),
       {R"(UPDATE "waivers" SET "title" = $1, "note" = $2, "u" = now() WHERE "id" = $3 AND "org" = $4 )"
        R"(AND "team" IN (SELECT "members"."team_id" FROM "members" WHERE "members"."user_id" = $5))",
        {PgParam::text("T"), PgParam::null(), PgParam::text("9"), PgParam::integer(7), PgParam::integer(3)}}},
      {"update of a plain model", update_statement(plain, {{"title", PgParam::boolean(true)}}, 2, none),
       {R"(UPDATE "waivers" SET "title" = $1 WHERE "id" = $2)", {PgParam::boolean(true), PgParam::integer(2)}}},
      {"insert with tenant and audit", insert_statement(audited, two_fields(), {7, 3, nullptr}),
       {R"(INSERT INTO "waivers" ("title", "note", "org", "cb", "c", "u") VALUES ($1, $2, $3, $4, now(), now()) )"
        R"(RETURNING "id")",
        {PgParam::text("T"), PgParam::null(), PgParam::integer(7), PgParam::integer(3)}}},
      {"insert of no field, tenant and audit", insert_statement(audited, {}, tenant_only),
       {R"(INSERT INTO "waivers" ("org", "cb", "c", "u") VALUES ($1, $2, now(), now()) RETURNING "id")",
        {PgParam::integer(7), PgParam::null()}}},
      {"insert of nothing", insert_statement(plain, {}, none),
       {R"(INSERT INTO "waivers" DEFAULT VALUES RETURNING "id")", {}}},
      {"soft delete", delete_statement(soft, 4, none),
       {R"(UPDATE "waivers" SET "status" = $1, "u" = now() WHERE "id" = $2)",
        {PgParam::text("Deleted"), PgParam::integer(4)}}},
      {"hard delete with tenant", delete_statement(audited, 4, tenant_only),
       {R"(DELETE FROM "waivers" WHERE "id" = $1 AND "org" = $2)", {PgParam::integer(4), PgParam::integer(7)}}},
  };
  // Text and parameters are checked apart, so a failure tells whether the SQL or the order of
  // values changed. A change in one without the other would bind values to the wrong columns.
  for (const Case& c : cases) {
    EXPECT_EQ(c.built.sql, c.expected.sql) << c.what;
    EXPECT_EQ(c.built.params, c.expected.params) << c.what;
  }
}

// Two small decisions the commands rest on: whether a JSON value counts as an id, and whether the
// owner rule applies to a caller with the given roles.
TEST(ModelStatements, NoIdAndOwnerScope) {
  for (const Json& id : {Json(nullptr), Json(0), Json(0u), Json(""), Json("0")}) EXPECT_TRUE(is_no_id(id)) << id;
  // The JSON type and the exact text count, not the numeric value: integer 0 and "0" mean no id,
  // but the floating-point 0.0 and the string "00" are ids, and so is a blank.
  for (const Json& id : {Json(0.0), Json("00"), Json(1), Json(" "), Json(-1)}) EXPECT_FALSE(is_no_id(id)) << id;
  ModelDef m = table_model();
  // Without an owner rule in the definition there is nothing to apply, whatever the roles.
  EXPECT_EQ(owner_scope(m, {"admin"}), nullptr);
  m.owner = team_owner;
  // One exempt role among several is enough to lift the rule.
  EXPECT_EQ(owner_scope(m, {"staff", "admin"}), nullptr);
  // Role names compare with case, so "Admin" isn't the exempt "admin". The result points at the
  // rule inside the definition, so the definition has to outlive the scope that holds the pointer.
  EXPECT_EQ(owner_scope(m, {"Admin", "staff"}), &*m.owner);
  // A caller without roles stays under the rule.
  EXPECT_EQ(owner_scope(m, {}), &*m.owner);
}

// A model entry parsed from its definition text.
std::unique_ptr<ModelEntry> entry(const std::string& text) {
  auto parsed = parse_model_definition(text);
  // ADD_FAILURE records the failure and goes on, as ASSERT macros can't be used in a function that
  // returns a value. The empty definition below then gives the caller an entry to hold instead of
  // a null pointer.
  if (!parsed) ADD_FAILURE() << "bad model definition: " << text;
  return std::make_unique<ModelEntry>(std::make_shared<const ModelDef>(parsed.value_or(ModelDef{})));
}

// The base fixture supplies the connection c and the helpers sql and one, which the tests use to
// prepare tables and to look at rows without going through a model command.
struct Models : test::PgDatabaseTest {
  // The defaults stand for a session with no tenant, no user and no roles. The entry is taken by
  // mutable reference because it keeps what it learned about the table, so calls with the same
  // entry share that state.
  DataResult<Json> run(ModelEntry& e, const Json& data, std::optional<std::int64_t> tenant = std::nullopt,
                       std::optional<std::int64_t> user = std::nullopt, std::vector<std::string> roles = {}) {
    return run_model_command(e, c, data, tenant, user, roles);
  }
};

// One field for each way of listing a column: by bare name, unbound, with a default, and
// read-only. The names must match the columns that make_items creates.
const char* items_model = R"({"model": "Item", "table": "items", "fields": ["name", "qty", "due",
  {"name": "done", "bind": false}, {"name": "label", "default": "fresh"}, {"name": "stamp", "ro": true}]})";

// The column types decide what the answered schema says: varchar(20) gives the length 20, while
// text gives none. The default on stamp lets a test tell a skipped read-only value from a written
// one.
void make_items(Models& t) {
  t.sql("CREATE TABLE items (id serial PRIMARY KEY, name varchar(20), qty integer, due date, done boolean, "
        "label text, stamp text DEFAULT 'server')");
}

// The steps build on each other: the serial key gives the first row id 1, and the later open,
// update and delete all work on that row.
TEST_F(Models, NewOpenSaveDeleteRoundTrip) {
  make_items(*this);
  auto e = entry(items_model);
  // A new record has id 0 and is filled from the definition and the column types: null in general,
  // false for a boolean, "fresh" from the field's default. The table's own default 'server'
  // doesn't appear in it; the cell for stamp is null.
  EXPECT_EQ(describe(run(*e, {{"command", "new"}})),
            R"({"command":"new","id":0,"message":"","recordSet":{"count":1,"rows":[{"cell":[null,null,null,false,)"
            R"("fresh",null],"id":0}],"schema":[{"bind":true,"len":20,"name":"name","ord":0,"ro":false,"type":"string"},)"
            R"({"bind":true,"len":null,"name":"qty","ord":1,"ro":false,"type":"int"},)"
            R"({"bind":true,"len":null,"name":"due","ord":2,"ro":false,"type":"date"},)"
            R"({"bind":false,"len":null,"name":"done","ord":3,"ro":false,"type":"bool"},)"
            R"({"bind":true,"len":null,"name":"label","ord":4,"ro":false,"type":"string"},)"
            R"({"bind":true,"len":null,"name":"stamp","ord":5,"ro":true,"type":"string"}]},"success":true})");
  // A save without id inserts; the same field twice keeps the first, a read-only field is skipped,
  // and "" is NULL except for text.
  Json fields = Json::array({{{"name", "name"}, {"value", "pen"}},
                             {{"name", "name"}, {"value", "ignored"}},
                             {{"name", "stamp"}, {"value", "page"}},
                             {{"name", "qty"}, {"value", ""}},
                             {{"name", "due"}, {"value", ""}},
                             {{"name", "label"}, {"value", ""}},
                             {{"name", "done"}, {"value", true}}});
  // The field done has "bind": false and is written all the same, as the row read back below
  // shows; just "ro" keeps a field out of a save.
  EXPECT_EQ(describe(run(*e, {{"command", "save"}, {"record", {{"fields", fields}}}})),
            R"({"command":"save","id":1,"message":"","success":true})");
  // concat_ws leaves out NULL arguments, so coalesce makes the two NULLs visible. The brackets
  // show that label holds an empty text: a NULL there would make the whole bracketed part vanish.
  EXPECT_EQ(one("SELECT concat_ws('|', name, coalesce(qty::text, 'NULL'), coalesce(due::text, 'NULL'), "
                "'[' || label || ']', done, stamp) FROM items"),
            "pen|NULL|NULL|[]|t|server");
  // A string id on an integer key answers the key as the database gives it.
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", "1"}})),
            R"({"command":"open","id":1,"message":"","recordSet":{"count":1,"rows":[{"cell":["pen",null,null,true,)"
            R"("","server"],"id":1}],"schema":[{"bind":true,"len":20,"name":"name","ord":0,"ro":false,"type":"string"},)"
            R"({"bind":true,"len":null,"name":"qty","ord":1,"ro":false,"type":"int"},)"
            R"({"bind":true,"len":null,"name":"due","ord":2,"ro":false,"type":"date"},)"
            R"({"bind":false,"len":null,"name":"done","ord":3,"ro":false,"type":"bool"},)"
            R"({"bind":true,"len":null,"name":"label","ord":4,"ro":false,"type":"string"},)"
            R"({"bind":true,"len":null,"name":"stamp","ord":5,"ro":true,"type":"string"}]},"success":true})");
  // Brace depth decides the JSON here: a list of name and value pairs becomes an object, and the
  // extra pair of braces around it makes "fields" an array with one such object.
  Json update = {{"command", "save"}, {"id", "1"}, {"record", {{"fields", {{{"name", "qty"}, {"value", 4}}}}}}};
  // A save with an id echoes it as sent, here the string "1", whereas open above answered the
  // integer key read from the row.
  EXPECT_EQ(describe(run(*e, update)), R"({"command":"save","id":"1","message":"","success":true})");
  EXPECT_EQ(one("SELECT qty FROM items"), "4");
  // Only read-only fields: answered at once, even for a row that doesn't exist.
  Json nothing = {{"command", "save"}, {"id", 99}, {"record", {{"fields", {{{"name", "stamp"}, {"value", "x"}}}}}}};
  EXPECT_EQ(describe(run(*e, nothing)), R"({"command":"save","id":99,"message":"","success":true})");
  EXPECT_EQ(describe(run(*e, {{"command", "delete"}, {"id", 1}})),
            R"({"command":"delete","id":1,"message":"","success":true})");
  // This model has no soft-delete rule, so the row itself is gone.
  EXPECT_EQ(one("SELECT count(*) FROM items"), "0");
  // The message prints the id as JSON: the number 1 here, and the string "1" with its quotes in
  // the next check.
  EXPECT_EQ(describe(run(*e, {{"command", "delete"}, {"id", 1}})), refusal(DataErrorKind::NotFound, "no Item record 1"));
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", "1"}})),
            refusal(DataErrorKind::NotFound, "no Item record \"1\""));
}

// The refusals that depend on the call itself. The rows made by the loop stay in the table, and
// the last check uses them to show that the refused calls changed nothing.
TEST_F(Models, RefusalsOfTheCall) {
  make_items(*this);
  auto e = entry(items_model);
  const Json no_ids[] = {Json(nullptr), Json(0), Json(""), Json("0")};
  // The same four values mean different things by command: open and delete need a row and refuse,
  // while save takes them as a request to insert.
  for (const Json& id : no_ids) {
    EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", id}})), refusal(DataErrorKind::BadRequest, "open needs an id"));
    EXPECT_EQ(describe(run(*e, {{"command", "delete"}, {"id", id}})),
              refusal(DataErrorKind::BadRequest, "delete needs an id"));
    // An empty "fields" array is a valid save. Each pass inserts one row with a NULL name, so four
    // values leave four rows.
    EXPECT_TRUE(run(*e, {{"command", "save"}, {"id", id}, {"record", {{"fields", Json::array()}}}})) << id;
  }
  EXPECT_EQ(describe(run(*e, {{"command", "open"}})), refusal(DataErrorKind::BadRequest, "open needs an id"));
  EXPECT_EQ(one("SELECT count(*) FROM items"), "4");
  // 0.0 is an id.
  EXPECT_EQ(describe(run(*e, {{"command", "delete"}, {"id", 0.0}})),
            refusal(DataErrorKind::NotFound, "no Item record 0.0"));
  const char* kSaveForm = R"(save needs a "record" of the form {"fields": [{"name": "title", "value": "Hello"}]})";
  struct Case {
    Json data;
    DataErrorKind kind;
    const char* message;
  };
  // The order of the checks shows in the answers: an id of the wrong type is refused before the
  // command name is looked up, so "zap" with an array as id complains about the id. Command names
  // compare with case, and a command that isn't a string counts as none. A field entry without
  // "name" is reported with an empty name. In the case with {{"name", "pen"}} the braces make
  // "fields" an object, not an array.
  const Case cases[] = {
      {{{"command", "open"}, {"id", true}}, DataErrorKind::BadRequest, "id must be a number or a string"},
      {{{"command", "zap"}, {"id", Json::array()}}, DataErrorKind::BadRequest, "id must be a number or a string"},
      {{{"command", "zap"}}, DataErrorKind::BadRequest, "unknown command zap (new, open, save, delete)"},
      {{{"command", "Open"}}, DataErrorKind::BadRequest, "unknown command Open (new, open, save, delete)"},
      {{{"command", 3}}, DataErrorKind::BadRequest, "no command"},
      {Json(nullptr), DataErrorKind::BadRequest, "no command"},
      {{{"command", "save"}, {"record", {{"fields", {{{"name", "price"}}}}}}}, DataErrorKind::BadRequest,
       "Item has no field price"},
      {{{"command", "save"}, {"record", {{"fields", {{{"value", 1}}}}}}}, DataErrorKind::BadRequest,
       "Item has no field "},
      // A record without a "fields" array would save nothing and answer success.
      {{{"command", "save"}, {"id", 1}, {"record", {{"name", "pen"}, {"qty", 2}}}}, DataErrorKind::BadRequest,
       kSaveForm},
      {{{"command", "save"}, {"record", {{"name", "pen"}}}}, DataErrorKind::BadRequest, kSaveForm},
      {{{"command", "save"}, {"record", {{"fields", {{"name", "pen"}}}}}}, DataErrorKind::BadRequest, kSaveForm},
      {{{"command", "save"}, {"id", 1}}, DataErrorKind::BadRequest, kSaveForm},
      {{{"command", "save"}, {"record", "name=pen"}}, DataErrorKind::BadRequest, kSaveForm},
  };
  for (const Case& k : cases) EXPECT_EQ(describe(run(*e, k.data)), refusal(k.kind, k.message)) << k.data;
  // string_agg skips NULLs, so coalesce is needed to see all four names. They are the rows of the
  // loop above, still without a value.
  EXPECT_EQ(one("SELECT count(*) || '|' || string_agg(coalesce(name, 'NULL'), ',' ORDER BY id) FROM items"),
            "4|NULL,NULL,NULL,NULL") << "a refused save writes nothing";
}

TEST_F(Models, ReadOnlyModels) {
  make_items(*this);
  // The flag is on the model, not on the fields, which are listed as plain writable names.
  auto e = entry(R"({"model": "Item", "table": "items", "read_only": true, "fields": ["name", "done"]})");
  auto fresh = run(*e, {{"command", "new"}});
  // Stops the test here if the command failed, as the lines below read the value of the result.
  ASSERT_TRUE(fresh) << describe(fresh);
  // The model's flag carries over to the field: it is answered as read-only although its own entry
  // doesn't say so.
  EXPECT_EQ((*fresh)["recordSet"]["schema"][0]["ro"], true);
  EXPECT_EQ((*fresh)["recordSet"]["rows"][0]["cell"], Json::array({nullptr, false}));
  // This save has no record and the delete below has no id. Both still get the read-only refusal,
  // so that check comes before the ones on the rest of the call.
  EXPECT_EQ(describe(run(*e, {{"command", "save"}, {"id", 1}})), refusal(DataErrorKind::Forbidden, "Item is read-only"));
  EXPECT_EQ(describe(run(*e, {{"command", "delete"}})), refusal(DataErrorKind::Forbidden, "Item is read-only"));
}

// The tenant, audit and status columns are named in their own parts and not under "fields", so a
// page neither sees nor sends them.
const char* tenant_model = R"({"model": "Note", "table": "notes", "tenant_column": "org",
  "audit": {"created_by": "cb", "created": "c", "updated": "u"},
  "soft_delete": {"column": "status", "value": "Deleted"}, "fields": ["body"]})";

// Row 1 belongs to tenant 7 and is made through the model; row 2 belongs to tenant 8 and is put in
// by plain SQL, since a command writes its own session's tenant.
TEST_F(Models, TenantAuditAndSoftDelete) {
  sql("CREATE TABLE notes (id serial PRIMARY KEY, org bigint, cb bigint, c timestamptz, u timestamptz, "
      "status text, body text)");
  auto e = entry(tenant_model);
  // The tenant gate comes before everything, discovery and unknown commands included.
  for (const char* command : {"new", "open", "zap"}) {
    // The id true would by itself be refused as neither number nor string, so the tenant message
    // shows that this check runs first.
    EXPECT_EQ(describe(run(*e, {{"command", command}, {"id", true}})),
              refusal(DataErrorKind::Forbidden, "this session has no tenant"));
  }
  // An insert with no field still writes the tenant, the user and both times.
  EXPECT_EQ(describe(run(*e, {{"command", "save"}, {"record", {{"fields", Json::array()}}}}, 7, 3)), R"({"command":"save","id":1,"message":"","success":true})");
  // In concat_ws a boolean prints as t, so the result reads: tenant 7, user 3, both times set,
  // body NULL.
  EXPECT_EQ(one("SELECT concat_ws('|', org, cb, c IS NOT NULL, u IS NOT NULL, body IS NULL) FROM notes"),
            "7|3|t|t|t");
  sql("INSERT INTO notes (org, body) VALUES (8, 'other')");
  // The insert already set u, so without this reset the check after the soft delete would pass
  // even if the delete left the time alone.
  sql("UPDATE notes SET u = NULL");
  Json update = {{"command", "save"}, {"id", 2}, {"record", {{"fields", {{{"name", "body"}, {"value", "x"}}}}}}};
  // Another tenant's row gets the same answer as one that doesn't exist, so the caller can't tell
  // the two apart.
  EXPECT_EQ(describe(run(*e, update, 7, 3)), refusal(DataErrorKind::NotFound, "no Note record 2"));
  EXPECT_EQ(describe(run(*e, {{"command", "delete"}, {"id", 2}}, 7)), refusal(DataErrorKind::NotFound, "no Note record 2"));
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 2}}, 7)), refusal(DataErrorKind::NotFound, "no Note record 2"));
  // Reads the row past the model to show that the refused update didn't reach it.
  EXPECT_EQ(one("SELECT body FROM notes WHERE id = 2"), "other");
  // A soft delete marks the row and sets the update time; open still finds it.
  EXPECT_TRUE(run(*e, {{"command", "delete"}, {"id", 1}}, 7));
  EXPECT_EQ(one("SELECT concat_ws('|', status, u IS NOT NULL) FROM notes WHERE id = 1"), "Deleted|t");
  EXPECT_TRUE(run(*e, {{"command", "open"}, {"id", 1}}, 7));
}

// One entry is used throughout: a failed look at the table is repeated on the next call, while a
// successful one is kept.
TEST_F(Models, SchemaMismatchUntilTheTableExists) {
  auto e = entry(tenant_model);
  // The table is checked before the command name, so even "zap" gets the mismatch.
  EXPECT_EQ(describe(run(*e, {{"command", "zap"}}, 7)),
            refusal(DataErrorKind::SchemaMismatch, "model Note: table \"notes\" doesn't exist"));
  sql("CREATE TABLE notes (id serial PRIMARY KEY, org bigint, body text)");
  // The columns that aren't there are reported together, in the order creator, created, updated
  // and soft delete; org and body exist and aren't named.
  EXPECT_EQ(describe(run(*e, {{"command", "new"}}, 7)),
            refusal(DataErrorKind::SchemaMismatch, R"(model Note: table "notes" has no column ["cb", "c", "u", "status"])"));
  sql("ALTER TABLE notes ADD cb bigint, ADD c timestamptz, ADD u timestamptz, ADD status text");
  EXPECT_TRUE(run(*e, {{"command", "new"}}, 7));
  // Learned once: a column dropped later isn't noticed by the entry.
  sql("ALTER TABLE notes DROP COLUMN status");
  EXPECT_TRUE(run(*e, {{"command", "new"}}, 7));
}

// The owner column has to be listed with "ro": true, because the parser refuses a model through
// which it could be written.
const char* owned_model = R"({"model": "Doc", "table": "docs", "fields": ["title", {"name": "team", "ro": true}],
  "owner": {"column": "team", "table": "members", "user_column": "user_id", "value_column": "team_id",
            "except_roles": ["admin"]}})";

// User 3 is in team 1 and user 4 in team 2; document 1 belongs to team 1 and document 2 to team 2.
// For user 3 the subquery gives {1}, so document 1 is found and document 2 isn't.
TEST_F(Models, OwnerScope) {
  sql("CREATE TABLE docs (id serial PRIMARY KEY, title text, team int)");
  sql("CREATE TABLE members (user_id int, team_id int)");
  sql("INSERT INTO docs (title, team) VALUES ('mine', 1), ('theirs', 2)");
  sql("INSERT INTO members VALUES (3, 1), (4, 2)");
  auto e = entry(owned_model);
  EXPECT_TRUE(run(*e, {{"command", "open"}, {"id", 1}}, std::nullopt, 3));
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 2}}, std::nullopt, 3)),
            refusal(DataErrorKind::NotFound, "no Doc record 2"));
  // Without a user the rule still holds and matches no row; it isn't dropped for lack of a value.
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 1}})), refusal(DataErrorKind::NotFound, "no Doc record 1"));
  EXPECT_EQ(describe(run(*e, {{"command", "delete"}, {"id", 2}}, std::nullopt, 3, {"staff"})),
            refusal(DataErrorKind::NotFound, "no Doc record 2"));
  // An insert has no WHERE clause that could carry the owner condition, so a caller under the rule
  // is refused outright.
  EXPECT_EQ(describe(run(*e, {{"command", "save"}, {"record", {{"fields", Json::array()}}}}, std::nullopt, 3)),
            refusal(DataErrorKind::Forbidden, "Doc records can't be created here"));
  // A role in except_roles reaches every row and may insert.
  EXPECT_TRUE(run(*e, {{"command", "open"}, {"id", 2}}, std::nullopt, 3, {"staff", "admin"}));
  // Id 3 follows the two prepared rows. It also shows that the refused save ran no INSERT, since a
  // serial number once taken isn't given back.
  EXPECT_EQ(describe(run(*e, {{"command", "save"}, {"record", {{"fields", Json::array()}}}}, std::nullopt, 3, {"admin"})),
            R"({"command":"save","id":3,"message":"","success":true})");
  EXPECT_EQ(one("SELECT count(*) FROM docs"), "3");
}

// The owner table is the model's own: the qualified names inside the subquery mean its rows.
TEST_F(Models, OwnerTableIsTheModelsOwn) {
  // For user 3 the subquery picks the ids of documents whose owner_id is 3, which is {1}. The rule
  // has no except_roles, so no role lifts it.
  sql("CREATE TABLE docs (id serial PRIMARY KEY, title text, owner_id int)");
  sql("INSERT INTO docs (title, owner_id) VALUES ('mine', 3), ('theirs', 4)");
  auto e = entry(R"({"model": "Doc", "table": "docs", "fields": ["title"],
    "owner": {"column": "id", "table": "docs", "user_column": "owner_id", "value_column": "id"}})");
  EXPECT_TRUE(run(*e, {{"command", "open"}, {"id", 1}}, std::nullopt, 3));
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 2}}, std::nullopt, 3)),
            refusal(DataErrorKind::NotFound, "no Doc record 2"));
  Json update = {{"command", "save"}, {"id", 2}, {"record", {{"fields", {{{"name", "title"}, {"value", "x"}}}}}}};
  EXPECT_EQ(describe(run(*e, update, std::nullopt, 3)), refusal(DataErrorKind::NotFound, "no Doc record 2"));
  // The same update goes through for user 4, who owns row 2, so the refusal above came from the
  // rule and not from the call.
  EXPECT_TRUE(run(*e, update, std::nullopt, 4));
  EXPECT_EQ(one("SELECT string_agg(title, ',' ORDER BY id) FROM docs"), "mine,x");
}

// The owner table lacks value_column, which the model's own table has: an unqualified subquery
// would read the outer row's column and let every row through.
TEST_F(Models, OwnerTableMissingAColumnIsAMismatch) {
  // Both tables have a column team, but team_id exists just on docs, and that is what lets the
  // unqualified query below run without an error.
  sql("CREATE TABLE docs (id serial PRIMARY KEY, title text, team int, team_id int)");
  sql("CREATE TABLE members (user_id int, team int)");
  sql("INSERT INTO docs (title, team, team_id) VALUES ('theirs', 2, 2)");
  sql("INSERT INTO members VALUES (3, 1)");
  // Shows the effect in plain SQL: team_id resolves to the outer row's value 2, and as members has
  // a row for user 3, the test becomes 2 IN (2). The count is 1 although user 3 is in team 1.
  EXPECT_EQ(one(R"(SELECT count(*) FROM "docs" WHERE "id" = 1 AND "team" IN )"
                R"((SELECT "team_id" FROM "members" WHERE "user_id" = 3))"),
            "1");
  auto e = entry(owned_model);
  // The entry checks the owner table's columns too, so the call ends in a mismatch instead of
  // running a statement.
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 1}}, std::nullopt, 3)),
            refusal(DataErrorKind::SchemaMismatch, R"(model Doc: table "members" has no column ["team_id"])"));
  // The same entry looks again after each mismatch and reports the new state of the owner table.
  sql("DROP TABLE members");
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 1}}, std::nullopt, 3)),
            refusal(DataErrorKind::SchemaMismatch, R"(model Doc: table "members" doesn't exist)"));
  sql("CREATE TABLE members (user_id int, team_id int)");
  // With the right columns the rule works again. The new members table is empty, so user 3 reaches
  // no document and the answer is NotFound, not a mismatch.
  EXPECT_EQ(describe(run(*e, {{"command", "open"}, {"id", 1}}, std::nullopt, 3)),
            refusal(DataErrorKind::NotFound, "no Doc record 1"));
}

TEST_F(Models, DatabaseErrorsPassUnchanged) {
  make_items(*this);
  auto e = entry(items_model);
  // "abc" passes the check on the id's type, as it is a string; it is the server that can't read
  // it as an integer.
  auto r = run(*e, {{"command", "open"}, {"id", "abc"}});
  // The error may be read only if the call failed, hence the ASSERT.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DataErrorKind::DatabaseFailure);
  // 22P02 is PostgreSQL's code for text that can't be read as the wanted type. The code reaches
  // the caller instead of being turned into NotFound.
  EXPECT_EQ(r.error().database.code, "22P02");
}

}  // namespace
}  // namespace qv
