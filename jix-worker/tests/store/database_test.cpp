/*
 * Checks creation, migration, damage detection and copying of the store on real SQLite files, with
 * a new TempDir in each test that needs files. Old databases are built by running the first schema
 * scripts through sqlite_cli and then go through load(), which opens, checks and migrates them as
 * one step. The outcome is read back with sqlite_rows and compared with literal rows, while the
 * captured stderr shows which migration steps ran. The number 16 stands as a literal in many
 * expectations, so a further schema script means going through those as well as the tests that
 * build on one particular script.
 */
#include "jix-worker/src/store/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "jix-worker/src/store/schema.hpp"
#include "jix-worker/tests/store/support/store_fixture.hpp"

namespace jix {
namespace {

using test::lines_of;
using test::sqlite_cli;
using test::sqlite_rows;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string scripts_up_to(int version) {
  std::string sql;
  for (int n = 1; n <= version; ++n) sql += std::string(schema_script(n)) + "\n";
  sql += "PRAGMA user_version = " + std::to_string(version) + ";\n";
  return sql;
}

// Both ends are included, and `from` above `to` gives an empty list. So (14, 16) yields three
// lines, and (17, 16) yields none, which is what a file already at the current version must log.
std::vector<std::string> log_lines_for(int from, int to) {
  std::vector<std::string> lines;
  for (int n = from; n <= to; ++n) lines.push_back("jix: schema brought to version " + std::to_string(n));
  return lines;
}

// Binary mode keeps the bytes as they are, so two results can be compared to show that a file was
// not touched. A file that can't be opened gives an empty string, not an error.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opens a file for loading the way the load does (checked and migrated), capturing the log.
DbResult<Database> load(const std::string& path, std::string& log) {
  ::testing::internal::CaptureStderr();
  // A wait of zero means one try and no retry messages, so on success the log holds the migration
  // lines and nothing about waiting.
  auto db = open_ready_drive_file(path, std::chrono::milliseconds(0));
  log = ::testing::internal::GetCapturedStderr();
  return db;
}

// Sorting by name makes the result independent of the order in which the tables were created. The
// `sql` column is the stored text of the CREATE statement, so a column added in another place or a
// different spelling shows up as a difference.
std::string schema_of(const std::string& file) {
  std::string all;
  for (auto& l : sqlite_rows(file, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;"))
    all += l + "\n";
  return all;
}

TEST(WorkerDatabase, CreateMakesTheWholeSchemaAndTheMetaRows) {
  TempDir dir;
  // The folders a and b are not made by the test itself, so creation has to cope with a nested
  // path.
  auto path = dir.file("a/b/jix.db");
  ::testing::internal::CaptureStderr();
  auto db = create_database(path, "id-1");
  auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db) << db.error().display();
  // A new file takes the same road as an old one: it starts at 0 and runs each script in turn,
  // with one log line per version reached.
  EXPECT_THAT(lines_of(log), ElementsAreArray(log_lines_for(1, 16)));
  EXPECT_EQ(schema_version(*db).value(), 16);
  db->close();

  // `created = updated` compares the two columns and prints 1 when both carry the same timestamp,
  // so no clock value has to be known here.
  EXPECT_THAT(sqlite_rows(path, "SELECT title, builtin, status, on_calendar, created = updated FROM project;"),
              ElementsAre("General|1|active|1|1"));
  EXPECT_THAT(sqlite_rows(path, "SELECT id, name, position, merged_into IS NULL FROM category ORDER BY id;"),
              ElementsAre("1|Banking|1|1", "2|Family|2|1", "3|Friends|3|1", "4|Work|4|1",
                          "5|Shopping|5|1", "6|Health|6|1", "7|Home and utilities|7|1",
                          "8|Travel|8|1", "9|Government|9|1"));
  auto meta = sqlite_rows(path, "SELECT key || '=' || value FROM meta ORDER BY key;");
  // Exactly two rows are allowed, and sorting by key puts `created` before `db_id`. The checks by
  // index below rely on both facts.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_TRUE(std::regex_match(meta[0], std::regex(R"(created=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << meta[0];
  EXPECT_EQ(meta[1], "db_id=id-1");
  // Every other table of records starts empty.
  EXPECT_THAT(sqlite_rows(path,
                          "SELECT (SELECT count(*) FROM audit) + (SELECT count(*) FROM contact) + "
                          "(SELECT count(*) FROM note) + (SELECT count(*) FROM vault_entry) + "
                          "(SELECT count(*) FROM task) + (SELECT count(*) FROM shortcut) + "
                          "(SELECT count(*) FROM site_login) + (SELECT count(*) FROM tag);"),
              ElementsAre("0"));
  EXPECT_EQ(read_db_id(path), "id-1");
  // "created=" is 8 characters long, so substr(8) leaves the bare timestamp.
  EXPECT_EQ(read_meta_from_file(path, "created"), meta[0].substr(8));
  EXPECT_EQ(check_database_file(path), FileVerdict::good);

  // A second creation on the same file fails on the plain insert of `created`.
  ::testing::internal::CaptureStderr();
  auto again = create_database(path, "id-2");
  // The file is already at version 16, so the second call runs no script and logs nothing before
  // its insert fails.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().primary(), SQLITE_CONSTRAINT);
}

TEST(WorkerDatabase, ColumnsStandInTheirOrder) {
  TempDir dir;
  auto path = dir.file("jix.db");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(create_database(path, "x"));
  ::testing::internal::GetCapturedStderr();
  // Joins the column names in table order with a space after each, which is why the expected
  // strings end in a space. Order matters to statements that give values without naming columns,
  // and a column added by ALTER TABLE lands at the end, as `description` does in contact.
  auto cols = [&](const std::string& table) {
    std::string all;
    for (auto& c : sqlite_rows(path, "SELECT name FROM pragma_table_info('" + table + "');")) all += c + " ";
    return all;
  };
  EXPECT_EQ(cols("contact"),
            "id kind display_name given family company title notes deleted_at created updated "
            "birthday birthday_shown category_id sort parent_id description ");
  EXPECT_EQ(cols("bank"), "id payload nonce deleted_at created updated closed due_day due_remind due_reminded ");
  EXPECT_EQ(cols("vault_entry"), "id payload nonce deleted_at created updated expires expiry_remind expiry_reminded ");
  EXPECT_EQ(cols("shortcut"),
            "id name url folder notes favorite password_entry password_was opens opened_at icon "
            "icon_type checked_at result detail moved_to deleted_at created updated category_id "
            "organization_id ");
  EXPECT_EQ(cols("note"), "id title body pinned archived deleted_at created updated category_id ");
  EXPECT_EQ(cols("site_login"), "site_id entry_id set_aside ");
  // Indexes that SQLite makes by itself for UNIQUE and PRIMARY KEY have a NULL `sql`, so the
  // condition leaves just those created by a statement.
  EXPECT_THAT(sqlite_rows(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name;"),
              ElementsAre("contact_org_org", "contact_point_contact", "site_login_entry", "task_project"));
  EXPECT_THAT(sqlite_rows(path, "SELECT sql LIKE '%unicode61 remove_diacritics 2%' FROM sqlite_master WHERE name = 'note_fts';"),
              ElementsAre("1"));
}

TEST(WorkerDatabase, NotesSearchFoldsCaseAndDiacritics) {
  TempDir dir;
  auto path = dir.file("jix.db");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(create_database(path, "x"));
  ::testing::internal::GetCapturedStderr();
  // The rows go straight into the search table, with no rows in `note`, so the test covers the
  // tokenizer alone and not how notes get indexed.
  sqlite_cli(path, "INSERT INTO note_fts (rowid, title, body, tags) VALUES "
                   "(1, 'Café visit', 'crème brûlée', ''), (2, 'Other', 'tea', 'x');");
  EXPECT_THAT(sqlite_rows(path, "SELECT rowid FROM note_fts WHERE note_fts MATCH 'CAFE';"), ElementsAre("1"));
  EXPECT_THAT(sqlite_rows(path, "SELECT rowid FROM note_fts WHERE note_fts MATCH 'creme AND brulee';"), ElementsAre("1"));
  // The `tags:` prefix limits the match to that column, so this also shows that tags are indexed
  // under their own name.
  EXPECT_THAT(sqlite_rows(path, "SELECT rowid FROM note_fts WHERE note_fts MATCH 'tags:x';"), ElementsAre("2"));
  // lower() and LIKE stay SQLite's own on our connections (ASCII only): no ICU extension.
  auto db = open_drive_database(path);
  ASSERT_TRUE(db);
  auto st = Statement::prepare(*db, "SELECT lower('ÉTÉ'), 'é' LIKE 'É'");
  ASSERT_TRUE(st && st->step().value());
  // Of the three letters only T is ASCII, so only T becomes lower case. For the same reason LIKE,
  // which ignores the case of ASCII letters, finds é and É different and gives 0.
  EXPECT_EQ(st->column_text(0), "ÉtÉ");
  EXPECT_EQ(st->column_int(1), 0);
}

// Starts a database at each version from 0 to the current one, loads it, and demands the same
// schema text as a freshly created file. Since ALTER TABLE edits the stored CREATE text, this
// catches a path that ends with equivalent tables but a different definition.
TEST(WorkerDatabase, MigratesFromEveryVersion) {
  TempDir dir;
  auto fresh = dir.file("fresh.db");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(create_database(fresh, "x"));
  ::testing::internal::GetCapturedStderr();
  sqlite_cli(fresh, "DELETE FROM meta; DELETE FROM project; DELETE FROM category; DELETE FROM sqlite_sequence;");
  const std::string want = schema_of(fresh);

  // The upper bound is included on purpose: the last round loads a file that is already current
  // and expects log_lines_for(17, 16), an empty log. Starting at 5, the log must show versions 6
  // to 16.
  for (int from = 0; from <= kSchemaVersion; ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    auto path = dir.file("v" + std::to_string(from) + ".db");
    sqlite_cli(path, scripts_up_to(from));
    std::string log;
    auto db = load(path, log);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_THAT(lines_of(log), ElementsAreArray(log_lines_for(from + 1, 16)));
    EXPECT_EQ(schema_version(*db).value(), 16);
    db->close();
    sqlite_cli(path, "DELETE FROM project; DELETE FROM category; DELETE FROM sqlite_sequence;");
    EXPECT_EQ(schema_of(path), want);
    EXPECT_THAT(sqlite_rows(path, "PRAGMA integrity_check;"), ElementsAre("ok"));
  }
}

TEST(WorkerDatabase, NewerSchemaIsRefusedAndLeftAlone) {
  TempDir dir;
  auto path = dir.file("jix.db");
  sqlite_cli(path, scripts_up_to(16) + "PRAGMA user_version = 17;");
  auto before = read_bytes(path);
  std::string log;
  auto db = load(path, log);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbError::Kind::text);
  EXPECT_EQ(db.error().display(),
            "the database is at schema 17, newer than this program (16); update Ondrel");
  EXPECT_EQ(log, "");
  // A newer schema must not be mistaken for damage, since the file itself is intact. The byte
  // comparison below also covers the header, so not even a change of a setting stored in the file
  // is allowed.
  EXPECT_FALSE(is_damaged(db.error()));
  EXPECT_EQ(read_bytes(path), before);
}

// Adds the column `description` ahead of time, so that the step from 13 to 14 stops with a
// duplicate column. The version must stay 13, the table contact_org must not be there, and the log
// must be empty, because a line is written for a version reached and the steps after a failure
// don't run.
TEST(WorkerDatabase, FailingScriptLeavesTheVersionBelowIt) {
  TempDir dir;
  auto path = dir.file("jix.db");
  sqlite_cli(path, scripts_up_to(13) + "ALTER TABLE contact ADD COLUMN description TEXT;");
  std::string log;
  auto db = load(path, log);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().primary(), SQLITE_ERROR);
  EXPECT_THAT(db.error().display(), ::testing::HasSubstr("duplicate column"));
  EXPECT_EQ(log, "");
  EXPECT_THAT(sqlite_rows(path, "PRAGMA user_version;"), ElementsAre("13"));
  EXPECT_THAT(sqlite_rows(path, "SELECT count(*) FROM sqlite_master WHERE name = 'contact_org';"),
              ElementsAre("0"));
}

TEST(WorkerDatabase, Script14MakesPeopleAndOrganizations) {
  TempDir dir;
  auto path = dir.file("jix.db");
  // The quotes are part of the value, because it is pasted into the SQL below as a literal.
  const std::string t = "'2020-01-01T00:00:00Z'";
  sqlite_cli(path, scripts_up_to(13) +
      "INSERT INTO contact (id, kind, display_name, given, family, company, title, deleted_at, created, updated) VALUES"
      // 1: no names, a company: becomes that organization, its old display name kept as description.
      " (1, 'person', 'Acme', '', '', 'Acme Ltd', 'Boss', NULL, " + t + ", " + t + "),"
      // 2, 3: two persons of one company in two spellings, no organization yet (3 in the trash).
      " (2, 'person', 'Ann B', 'Ann', 'B', 'acme', 'CTO', NULL, " + t + ", " + t + "),"
      " (3, 'person', 'Cy D', 'Cy', 'D', 'ACME', 'Dev', '2021-01-01T00:00:00Z', " + t + ", " + t + "),"
      // 4, 5, 6: live organizations named Globex (4 and 6) and one in the trash (5).
      " (4, 'organization', 'Globex', '', '', '', '', NULL, " + t + ", " + t + "),"
      " (5, 'organization', 'globex', '', '', 'globex', '', '2021-01-01T00:00:00Z', " + t + ", " + t + "),"
      " (6, 'organization', 'GLOBEX', '', '', 'GLOBEX', '', NULL, " + t + ", " + t + "),"
      " (7, 'person', 'Eve', 'Eve', '', 'Globex', 'Spy', NULL, " + t + ", " + t + "),"
      // 8: only a display name.
      " (8, 'person', '  Solo  ', '', '', '', '', NULL, " + t + ", " + t + "),"
      // 9: a person whose display name differs from the given and family names.
      " (9, 'person', 'Dr. Fred', 'Fred', 'Gee', '', 'x', NULL, " + t + ", " + t + ");");
  std::string log;
  auto db = load(path, log);
  ASSERT_TRUE(db) << db.error().display();
  // Scripts 15 and 16 run as well, so the rows checked below are those after the whole migration,
  // not right after script 14.
  EXPECT_THAT(lines_of(log), ElementsAreArray(log_lines_for(14, 16)));
  db->close();
  // Persons lose their company text once it has become a link, and the title moves with it: 2, 3
  // and 7 end with both empty, while 9 has no company and keeps its title x. Contact 8 gets the
  // trimmed name Solo, but its given name and description keep the spaces. The one new row is 10,
  // made for 'acme' and 'ACME' together; 'Acme Ltd' of contact 1 is a different name and doesn't
  // match them.
  EXPECT_THAT(sqlite_rows(path, "SELECT id, kind, display_name, given, family, company, title, description "
                                "FROM contact ORDER BY id;"),
              ElementsAre("1|organization|Acme Ltd|||Acme Ltd||Acme",
                          "2|person|Ann B|Ann|B|||",
                          "3|person|Cy D|Cy|D|||",
                          "4|organization|Globex|||Globex||",
                          "5|organization|globex|||globex||",
                          "6|organization|GLOBEX|||GLOBEX||",
                          "7|person|Eve|Eve||||",
                          "8|person|Solo|  Solo  ||||  Solo  ",
                          "9|person|Fred Gee|Fred|Gee||x|Dr. Fred",
                          "10|organization|ACME|||ACME||"));
  // Persons 2 and 3 share the new organization 10, and 3 is linked although it is in the trash.
  // Person 7 is linked to 4: number 5 has the same name but is in the trash, and of the live ones
  // 4 and 6 the lower id is taken.
  EXPECT_THAT(sqlite_rows(path, "SELECT person_id, org_id, title, main, position FROM contact_org ORDER BY person_id;"),
              ElementsAre("2|10|CTO|1|0", "3|10|Dev|1|0", "7|4|Spy|1|0"));
}

// With one of the two names empty, joining them with a space would leave 'Ann ' or ' Bo'. The
// untrimmed form would show in the name, and would also differ from the old display name and so
// put that into the description.
TEST(WorkerDatabase, Script14TrimsTheDerivedNameOfPersons) {
  TempDir dir;
  auto path = dir.file("jix.db");
  sqlite_cli(path, scripts_up_to(13) +
      "INSERT INTO contact (id, display_name, given, family, created, updated) VALUES "
      "(1, 'Ann', 'Ann', '', 'x', 'x'), (2, 'Bo', '', 'Bo', 'x', 'x');");
  std::string log;
  ASSERT_TRUE(load(path, log));
  // In SQL, joining with NULL gives NULL, so "Ann|" also proves that the description is an empty
  // string and not NULL.
  EXPECT_THAT(sqlite_rows(path, "SELECT display_name || '|' || description FROM contact ORDER BY id;"),
              ElementsAre("Ann|", "Bo|"));
}

// Covers the four combinations of the two old columns. An entry in password_entry gives a row with
// set_aside 0, one found just in password_was gives set_aside 1, and with both filled (30 and 31)
// password_entry wins and 31 is dropped. Shortcut 4 has neither and gets no row, while 2 is moved
// although it is in the trash.
TEST(WorkerDatabase, Script16MovesLoginsOfShortcuts) {
  TempDir dir;
  auto path = dir.file("jix.db");
  sqlite_cli(path, scripts_up_to(15) +
      "INSERT INTO shortcut (id, name, url, password_entry, password_was, deleted_at, created, updated) VALUES"
      " (1, 'a', 'u', 10, NULL, NULL, 'x', 'x'),"
      " (2, 'b', 'u', NULL, 20, '2021-01-01T00:00:00Z', 'x', 'x'),"
      " (3, 'c', 'u', 30, 31, NULL, 'x', 'x'),"
      " (4, 'd', 'u', NULL, NULL, NULL, 'x', 'x');");
  std::string log;
  auto db = load(path, log);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_THAT(lines_of(log), ElementsAre("jix: schema brought to version 16"));
  db->close();
  EXPECT_THAT(sqlite_rows(path, "SELECT site_id, entry_id, set_aside FROM site_login ORDER BY site_id;"),
              ElementsAre("1|10|0", "2|20|1", "3|30|0"));
  // The old columns still exist after the move but must be emptied, so that a login is recorded in
  // one place.
  EXPECT_THAT(sqlite_rows(path, "SELECT count(*) FROM shortcut WHERE password_entry IS NOT NULL OR password_was IS NOT NULL;"),
              ElementsAre("0"));
}

TEST(WorkerDatabase, ForeignKeysCascadeAndTagsIgnoreCase) {
  TempDir dir;
  auto path = dir.file("jix.db");
  ::testing::internal::CaptureStderr();
  auto db = create_database(path, "x");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  // Sets up one chain of each kind: contact 1 has a point, a tag and a link to organization 2, and
  // shortcut 1 has a tag and a login that names vault entry 7. The deletes below then cut these at
  // different ends.
  ASSERT_TRUE(db->execute(
      "INSERT INTO tag (id, name) VALUES (1, 'Home');"
      "INSERT INTO contact (id, kind, display_name, created, updated) VALUES (1, 'person', 'P', 'x', 'x'), (2, 'organization', 'O', 'x', 'x');"
      "INSERT INTO contact_point (contact_id, kind, value) VALUES (1, 'email', 'p@x');"
      "INSERT INTO contact_tag VALUES (1, 1);"
      "INSERT INTO contact_org (person_id, org_id) VALUES (1, 2);"
      "INSERT INTO shortcut (id, name, url, created, updated) VALUES (1, 's', 'u', 'x', 'x');"
      "INSERT INTO shortcut_tag VALUES (1, 1);"
      "INSERT INTO vault_entry (id, payload, nonce, created, updated) VALUES (7, x'00', x'00', 'x', 'x');"
      "INSERT INTO site_login (site_id, entry_id) VALUES (1, 7);"));
  auto dup = db->execute("INSERT INTO tag (name) VALUES ('HOME')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().primary(), SQLITE_CONSTRAINT);
  // NOCASE folds ASCII letters only.
  EXPECT_TRUE(db->execute("INSERT INTO tag (name) VALUES ('Été'), ('ÉTÉ')"));

  ASSERT_TRUE(db->execute("DELETE FROM vault_entry WHERE id = 7"));
  // Deleting a vault entry does not take the login row with it; the row goes when its shortcut is
  // deleted, as the next step shows.
  EXPECT_THAT(sqlite_rows(path, "SELECT count(*) FROM site_login;"), ElementsAre("1"));
  ASSERT_TRUE(db->execute("DELETE FROM contact WHERE id = 2; DELETE FROM shortcut;"));
  // The four digits are contact_org, contact_point, shortcut_tag and site_login in that order.
  // Deleting organization 2 removes the link from its org_id side, and the single 1 is the point
  // of contact 1, who is still there.
  EXPECT_THAT(sqlite_rows(path, "SELECT (SELECT count(*) FROM contact_org) || (SELECT count(*) FROM contact_point) || "
                                "(SELECT count(*) FROM shortcut_tag) || (SELECT count(*) FROM site_login);"),
              ElementsAre("0100"));
  ASSERT_TRUE(db->execute("DELETE FROM contact"));
  EXPECT_THAT(sqlite_rows(path, "SELECT (SELECT count(*) FROM contact_point) || (SELECT count(*) FROM contact_tag);"),
              ElementsAre("00"));
}

TEST(WorkerDatabase, ConnectionSettingsOfTheDriveFile) {
  TempDir dir;
  auto path = dir.file("jix.db");
  // WAL mode is stored in the file and outlasts the connection that set it, so the open below has
  // to turn it back and can't rely on a default.
  sqlite_cli(path, "PRAGMA journal_mode = WAL; CREATE TABLE t (x);");
  auto db = open_drive_database(path);
  ASSERT_TRUE(db) << db.error().display();
  auto one = [&](const char* sql) {
    auto st = Statement::prepare(*db, sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value());
    return st->column_text(0);
  };
  EXPECT_EQ(one("PRAGMA journal_mode"), "delete");
  // 2 is FULL. Like foreign_keys, which SQLite normally leaves off, this belongs to the connection
  // and not to the file, so each open has to set it again.
  EXPECT_EQ(one("PRAGMA synchronous"), "2");
  EXPECT_EQ(one("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(one("PRAGMA user_version"), "0");  // never migrated

  auto mem = open_memory_database();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->path(), "");
  auto st = Statement::prepare(*mem, "PRAGMA foreign_keys");
  ASSERT_TRUE(st && st->step().value());
  EXPECT_EQ(st->column_int(0), 1);

  // A missing file must be an error and must not be created on the way; otherwise an absent
  // database would turn into a new empty one.
  EXPECT_EQ(open_drive_database(dir.file("missing.db")).error().primary(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(WorkerDatabase, MetaAuditAndCopies) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  auto db = create_database(dir.file("jix.db"), "abc");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  // An unknown key is a success that holds nullopt, so callers can tell "not there" from a failed
  // query.
  EXPECT_EQ(meta_get(*db, "never").value(), std::nullopt);
  ASSERT_TRUE(meta_set(*db, "k", "one"));
  ASSERT_TRUE(meta_set(*db, "k", "two"));
  EXPECT_EQ(meta_get(*db, "k").value(), "two");

  EXPECT_TRUE(list_audit(*db, 0).value().empty());
  ASSERT_TRUE(insert_audit(*db, "first", "a'b"));
  ASSERT_TRUE(insert_audit(*db, "second", ""));
  auto rows = list_audit(*db, 10).value();
  ASSERT_EQ(rows.size(), 2u);
  // The newest entry comes first. Timestamps have whole seconds and both rows may carry the same
  // one, so the time alone can't decide this order.
  EXPECT_EQ(rows[0].action, "second");
  EXPECT_EQ(rows[1].action, "first");
  EXPECT_EQ(rows[1].detail, "a'b");
  EXPECT_TRUE(std::regex_match(rows[0].at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(list_audit(*db, 1).value().size(), 1u);

  // The in-memory copy and a copy written back to a file.
  auto mem = open_memory_database();
  ASSERT_TRUE(mem);
  // The target is the first argument and the source the second. The target was never migrated; its
  // tables come over with the copy.
  ASSERT_TRUE(copy_database(*mem, *db));
  EXPECT_EQ(meta_get(*mem, "db_id").value(), "abc");
  // Changes just the copy in memory. Reading "three" from the written file later proves that it
  // came from there, since the original still holds "two".
  ASSERT_TRUE(meta_set(*mem, "k", "three"));
  auto copy = dir.file("backups/copy.db");
  std::filesystem::create_directories(dir.file("backups"));
  {
    // The target already exists and isn't a database, so writing the copy has to replace it. The
    // block closes the stream first, which puts the text on disk.
    std::ofstream junk(copy);
    junk << "old content";
  }
  ASSERT_TRUE(write_database_copy(copy, *mem));
  EXPECT_EQ(read_meta_from_file(copy, "k"), "three");
  EXPECT_EQ(check_database_file(copy), FileVerdict::good);
  EXPECT_THAT(sqlite_rows(copy, "PRAGMA user_version;"), ElementsAre("16"));
  EXPECT_EQ(read_db_id(dir.file("nothing.db")), std::nullopt);
}

// Makes a database of several pages and overwrites one page in the middle with `dd`.
std::string damaged_file(const TempDir& dir) {
  auto path = dir.file("damaged.db");
  ::testing::internal::CaptureStderr();
  {
    auto db = create_database(path, "abc");
    EXPECT_TRUE(db);
    // Each body is 200 random bytes as hex, thus 400 characters, and 400 such rows make about
    // 160,000 characters, or some 40 pages of 4096 bytes.
    EXPECT_TRUE(db->execute(
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 400) "
        "INSERT INTO note (title, body, created, updated) SELECT 't', hex(randomblob(200)), 'x', 'x' FROM c"));
  }
  ::testing::internal::GetCapturedStderr();
  auto pages = std::filesystem::file_size(path) / 4096;
  // Guards the arithmetic below: `pages` is unsigned, so pages - 3 would wrap around for a tiny
  // file. It also keeps the overwritten page well away from the first one, which holds the file
  // header.
  EXPECT_GT(pages, 20u);
  // `seek` counts blocks from zero: with 50 pages it is 47, so the 48th page is filled with zeros.
  // conv=notrunc keeps dd from cutting off the pages after it.
  std::string cmd = "dd if=/dev/zero of='" + path + "' bs=4096 seek=" + std::to_string(pages - 3) +
                    " count=1 conv=notrunc status=none";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

// The damaged text error names one line of the report: SQLite's first row holds a heading and a
// line break before the first problem.
void expect_one_report_line(const DbError& error) {
  EXPECT_EQ(error.kind, DbError::Kind::text);
  const std::string text = error.display();
  const std::string prefix = "the database is damaged: ";
  EXPECT_THAT(text, ::testing::StartsWith(prefix));
  EXPECT_GT(text.size(), prefix.size());
  // The heading "*** in database main ***" contains asterisks and ends in a line break, so finding
  // neither character shows that the heading was skipped and just one problem was taken.
  EXPECT_EQ(text.find_first_of("\n*"), std::string::npos) << text;
  EXPECT_TRUE(is_damaged(error));
}

TEST(WorkerDatabase, QuickCheckReportsTheFirstLineOfADamagedFile) {
  TempDir dir;
  auto path = damaged_file(dir);
  {
    // Opened without the checks of the load, so that the report can be read as SQLite gives it.
    // This pins the shape of the first row that the error text is drawn from; if that shape
    // changed, the failure would show here first.
    auto raw = open_database_file(path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(raw);
    auto st = Statement::prepare(*raw, "PRAGMA quick_check");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_THAT(st->column_text(0), ::testing::StartsWith("*** in database main ***\n"));
  }
  std::string log;
  auto db = load(path, log);
  ASSERT_FALSE(db);
  expect_one_report_line(db.error());
  EXPECT_EQ(log, "");
  EXPECT_EQ(check_database_file(path), FileVerdict::bad);
  // A copy of the damaged file is checked the same way.
  auto source = open_database_file(path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(source);
  auto copied = write_database_copy(dir.file("copy.db"), *source);
  ASSERT_FALSE(copied);
  expect_one_report_line(copied.error());
  // The file and its copy must be reported with the very same text, so the bad page was copied as
  // it is and then found by the check.
  EXPECT_EQ(copied.error().display(), db.error().display());
}

TEST(WorkerDatabase, CheckDatabaseFileVerdicts) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(create_database(dir.file("good.db"), "abc"));
  ASSERT_TRUE(create_database(dir.file("empty-id.db"), ""));
  ::testing::internal::GetCapturedStderr();
  sqlite_cli(dir.file("no-id.db"), scripts_up_to(16));
  sqlite_cli(dir.file("no-meta.db"), "CREATE TABLE t (x);");
  // This meta table has no unique key, which is the only reason it can hold db_id twice. Such a
  // file has no single identity and must count as bad.
  sqlite_cli(dir.file("two-ids.db"), "CREATE TABLE meta (key TEXT, value TEXT); "
                                     "INSERT INTO meta VALUES ('db_id', 'a'), ('db_id', 'b');");
  {
    std::ofstream text(dir.file("text.db"));
    text << "this is not a database, but it is long enough to have a header of sorts......\n";
  }
  struct Case {
    const char* name;
    FileVerdict want;
  };
  // An empty id still counts as good, because what matters is that there is exactly one db_id row.
  // `unreadable` is kept for a file that can't be opened, here the missing one, while a file that
  // opens but has the wrong content is `bad`.
  for (auto [name, want] : {Case{"good.db", FileVerdict::good}, Case{"empty-id.db", FileVerdict::good},
                            Case{"no-id.db", FileVerdict::bad}, Case{"no-meta.db", FileVerdict::bad},
                            Case{"two-ids.db", FileVerdict::bad}, Case{"text.db", FileVerdict::bad},
                            Case{"missing.db", FileVerdict::unreadable}}) {
    EXPECT_EQ(check_database_file(dir.file(name)), want) << name;
  }
  // An empty id and no id stay apart: the first is an empty string, the second nullopt.
  EXPECT_EQ(read_db_id(dir.file("empty-id.db")), "");
  EXPECT_EQ(read_db_id(dir.file("text.db")), std::nullopt);
  EXPECT_EQ(read_db_id(dir.file("no-meta.db")), std::nullopt);
}

TEST(WorkerDatabase, DamagedAndNotReadyGroups) {
  EXPECT_TRUE(is_damaged(DbError::sqlite(SQLITE_CORRUPT, "x")));
  EXPECT_TRUE(is_damaged(DbError::sqlite(SQLITE_NOTADB, "x")));
  // An extended code carries its primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and
  // 779 & 0xff is 11, SQLITE_CORRUPT. The groups must look at that part, or the finer codes would
  // slip through.
  EXPECT_TRUE(is_damaged(DbError::sqlite(SQLITE_CORRUPT_INDEX, "x")));
  EXPECT_TRUE(is_damaged(DbError::text("the database is damaged: page 3")));
  EXPECT_FALSE(is_damaged(DbError::sqlite(SQLITE_IOERR_READ, "x")));
  EXPECT_FALSE(is_damaged(DbError::no_row()));
  EXPECT_TRUE(is_not_ready(DbError::sqlite(SQLITE_IOERR_READ, "x")));
  // SQLITE_NOTADB belongs to both groups, so the two questions don't exclude each other. A damaged
  // text error, by contrast, is not a case of "not ready", and SQLITE_BUSY isn't either.
  EXPECT_TRUE(is_not_ready(DbError::sqlite(SQLITE_NOTADB, "x")));
  EXPECT_FALSE(is_not_ready(DbError::sqlite(SQLITE_BUSY, "x")));
  EXPECT_FALSE(is_not_ready(DbError::text("the database is damaged: x")));
  EXPECT_EQ(DbError::sqlite(SQLITE_CANTOPEN, "unable to open database file").display(),
            "unable to open database file (code 14)");
}

}  // namespace
}  // namespace jix
