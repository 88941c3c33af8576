// The export's files (a new file only, no part left behind, the listing of a place), the
// dialog's counts, the lost-wallet data, and the import's transaction: a refused record leaves
// nothing, a failure leaves every table as it was, set-aside log-ins come back only for the same
// database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "jix-worker/src/export/export.hpp"
#include "jix-worker/tests/app/support/app_fixture.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::SecureApp;
using test::sql_text;
using test::TempDir;

TEST(ExportFiles, NewFileIsPrivateAndNeverReplacesOne) {
  TempDir dir;
  const std::string path = place_path(dir.path().string(), "JIX-export-1.json");
  EXPECT_EQ(path, dir.file("JIX-export-1.json"));
  ASSERT_TRUE(write_new_file(path, "first"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second write has to fail on the existing name, and the old content is read back below to
  // show it wasn't truncated on the way.
  auto again = write_new_file(path, "second");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().one_line().find("exists"), std::string::npos) << again.error().one_line();
  EXPECT_EQ(test::read_file(path), "first");  // the file that was there stays as it was
}

TEST(ExportFiles, AFailedWriteLeavesNoPartBehind) {
  TempDir dir;
  const std::string path = dir.file("JIX-export-2.json");
  // A file size limit makes the writes short, then fail, as a full drive does.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, writing past the limit fails with an error instead of ending the
  // process. The text is 100,000 bytes against a limit of 4096, so the failure comes after part of
  // it could be written, and the folder must still end up empty.
  rlimit limit{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto written = write_new_file(path, std::string(100'000, 'x'));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().one_line().find("couldn't write"), std::string::npos) << written.error().one_line();
  EXPECT_TRUE(test::files_in(dir.path().string()).empty());
}

// A separator already at the end is reused. Otherwise the kind found in the place is inserted, and
// a place with none, such as a bare folder name, gets a slash.
TEST(ExportFiles, PlacesJoinWithTheirOwnSeparator) {
  EXPECT_EQ(place_path("F:\\", "a.json"), "F:\\a.json");
  EXPECT_EQ(place_path("C:\\exports", "a.json"), "C:\\exports\\a.json");
  EXPECT_EQ(place_path("/tmp/x", "a.json"), "/tmp/x/a.json");
  EXPECT_EQ(place_path("/tmp/x/", "a.json"), "/tmp/x/a.json");
  EXPECT_EQ(place_path("exports", "a.json"), "exports/a.json");
}

TEST(ExportFiles, ListingTakesExportNamesNewestFirst) {
  TempDir dir;
  // The prefix and the suffix are matched with their case, so the lower-case prefix and the
  // upper-case suffix drop out. The name holding the byte 0xFF isn't valid UTF-8 and is left out
  // too.
  for (const char* name : {"JIX-export-20200101-000000.json", "JIX-export-20240101-000000.json", "JIX-export-.json",
                           "jix-export-20250101-000000.json", "JIX-export-x.JSON", "JIX-export-\xff.json", "other"}) {
    test::write_file(dir.file(name), "");
  }
  std::filesystem::create_directory(dir.path() / "JIX-export-folder.json");
  // The order comes from the names, descending, and not from file times: "f" sorts above the
  // digits and "." below them. Newest first therefore holds for names that carry a timestamp. A
  // folder with a fitting name is listed like a file.
  EXPECT_EQ(export_files_in(dir.path().string()),
            (std::vector<std::string>{"JIX-export-folder.json", "JIX-export-20240101-000000.json",
                                      "JIX-export-20200101-000000.json", "JIX-export-.json"}));
  // The path is a regular file, so listing it as a folder fails. That gives an empty list, the
  // same as a missing folder.
  EXPECT_TRUE(export_files_in(dir.file("other")).empty());  // can't be listed
  EXPECT_TRUE(export_files_in(dir.file("missing")).empty());
}

TEST(ExportTargets, OnlyRemovableBusesOtherThanTheDatabasesDrive) {
  test::FakeDrives drives;
  using qv::platform::DriveBus;
  using qv::platform::DriveKind;
  // D would qualify by its bus and is dropped below only because it is passed as the database's
  // drive.
  drives.add('D', DriveBus::usb, "DB", 0, DriveKind::removable);
  // The returned path is the folder that plays the drive's root, which lets the test put an export
  // file there for the listing to find.
  const std::string f = drives.add('F', DriveBus::sd, "CARD", 3ull << 30, DriveKind::removable);
  drives.add('G', DriveBus::other, "SATA");
  drives.add('H', DriveBus::usb, "USB DISK");  // a fixed disk on a USB bus
  drives.add('K', DriveBus::usb, "NO MEDIA", 0, DriveKind::removable);
  // Without a readable volume K is left out, although its bus and kind would both fit.
  drives.hide_volume('K');
  test::write_file(f + "/JIX-export-20240101-000000.json", "{}");
  Json targets = export_targets(list_drives("\\"), 'D');
  ASSERT_EQ(targets.size(), 2u) << targets.dump();
  // The free space of 3 << 30 bytes is reported as 3, so the unit is 2^30 bytes.
  EXPECT_EQ(targets[0], (Json{{"letter", "F"}, {"label", "CARD"}, {"free_gb", 3},
                              {"files", {"JIX-export-20240101-000000.json"}}}));
  // The bus decides and not the drive kind: H is a fixed disk, yet it counts because it hangs on
  // USB.
  EXPECT_EQ(targets[1]["letter"], "H");
  // With no database drive given, D is no longer excluded and joins F and H.
  EXPECT_EQ(export_targets(list_drives("\\"), std::nullopt).size(), 3u);
}

TEST(ExportInfo, CountsEntriesChangedOrTrashedSinceTheLastExport) {
  SecureApp s;
  const DataKey key = test::test_key();
  for (std::int64_t id : {1, 2, 3}) test::put_vault_entry(s.db(), key, id, Json{{"title", "t"}});
  // Fixed old times replace the ones set on saving, so the counts below don't depend on when the
  // test runs.
  test::run_sql(s.db(), "UPDATE vault_entry SET updated = '2024-01-01T00:00:00Z'");
  Json before = s.ok("vault.export_info");
  EXPECT_TRUE(before["last_export"].is_null());
  // With no export recorded, all three entries count as changed.
  EXPECT_EQ(before["changed_since"], 3);
  test::run_sql(s.db(),
                "INSERT INTO meta (key, value) VALUES ('last_export', '2024-06-01T00:00:00Z');"
                "UPDATE vault_entry SET updated = '2024-07-01T00:00:00Z' WHERE id = 1;"
                "UPDATE vault_entry SET deleted_at = '2024-07-01T00:00:00Z' WHERE id IN (2, 3)");
  Json after = s.ok("vault.export_info");
  EXPECT_EQ(after["last_export"], "2024-06-01T00:00:00Z");
  // Only entry 1 is live. The changed count adds entries 2 and 3, whose updated time is still
  // older than the export, so their deleted_at alone must make them count.
  EXPECT_EQ(after["entries"], 1);
  EXPECT_EQ(after["changed_since"], 3);  // more than the live entries: two are in the trash
  // A trash, a change and a new entry in the export's own second count too.
  test::put_vault_entry(s.db(), key, 4, Json{{"title", "t"}});
  // Times are stored to the second, so a change in the export's own second can't be told apart
  // from one after it and the comparison has to include equality. Entries 1 and 4 match through
  // updated and entry 2 through deleted_at; entry 3 is older and stays out, which gives 3.
  test::run_sql(s.db(),
                "UPDATE vault_entry SET updated = '2024-01-01T00:00:00Z', deleted_at = NULL;"
                "UPDATE meta SET value = '2024-08-01T10:00:00Z' WHERE key = 'last_export';"
                "UPDATE vault_entry SET updated = '2024-08-01T10:00:00Z' WHERE id IN (1, 4);"
                "UPDATE vault_entry SET deleted_at = '2024-08-01T10:00:00Z' WHERE id = 2");
  EXPECT_EQ(s.ok("vault.export_info")["changed_since"], 3);
}

// A missing key shows up as "(none)" in the list, so a comparison fails with a readable text
// instead of an exception.
std::vector<std::string> texts_of(const Json& list, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e.value(std::string(key), std::string("(none)")));
  return out;
}

TEST(ExportDocument, AnEmptyDatabaseHasOnlyTheBuiltInProject) {
  SecureApp s;
  auto document = export_document(s.db(), test::test_key());
  ASSERT_TRUE(document) << document.error().display();
  // A kind without records is still written as an empty array, so a reader can tell it from a kind
  // that is absent.
  for (const char* kind : {"passwords", "contacts", "notes", "events", "cards", "bank_accounts", "shortcuts"}) {
    EXPECT_EQ((*document)[kind], Json::array()) << kind;
  }
  EXPECT_EQ((*document)["projects"].size(), 1u);
  EXPECT_EQ((*document)["format"], "jix-export");
  EXPECT_EQ((*document)["version"], 2);
  EXPECT_FALSE(document->contains("recovery_key"));
}

TEST(ExportDocument, TheTrashIsNowhereAndTitlesSortLowerCasedByBytes) {
  SecureApp s;
  const std::int64_t parent = s.id_of("contacts.save", {{"contact", {{"kind", "organization"}, {"company", "Gone Inc"}}}});
  const std::int64_t live = s.id_of("contacts.save", {{"contact", {{"kind", "organization"}, {"company", "Live Ltd"}}}});
  s.id_of("contacts.save", {{"contact", {{"kind", "organization"}, {"company", "Child"}, {"parent_id", parent}}}});
  // Ann and Child are linked to the parent while it is still live; trashing it afterwards leaves
  // links that the export has to filter.
  s.id_of("contacts.save", {{"contact", {{"given", "Ann"}, {"organizations", {{{"id", parent}}, {{"id", live}}}}}}});
  s.ok("contacts.delete", {{"id", parent}});
  for (const char* title : {"b", "Zed", "B", "apple"}) s.id_of("vault.save", {{"entry", {{"title", title}}}});
  // The organization here is live, so the entry's own place in the trash is the only reason for it
  // to be missing.
  const std::int64_t trashed = s.id_of("vault.save", {{"entry", {{"title", "in the trash"}, {"organization_id", live}}}});
  s.ok("vault.delete", {{"id", trashed}});
  auto document = export_document(s.db(), test::test_key());
  ASSERT_TRUE(document) << document.error().display();
  // "b" (id 1) and "B" (id 3) keep their id order; "Zed" lower-cased sorts after "apple".
  EXPECT_EQ(texts_of((*document)["passwords"], "title"), (std::vector<std::string>{"apple", "b", "B", "Zed"}));
  EXPECT_EQ(texts_of((*document)["contacts"], "display_name"), (std::vector<std::string>{"Ann", "Child", "Live Ltd"}));
  for (const Json& c : (*document)["contacts"]) {
    EXPECT_FALSE(c.contains("belongs_to")) << c.dump();  // the parent is in the trash
    // Contacts are exported without their ids, so relations are written as names, as the
    // organization list below shows.
    EXPECT_FALSE(c.contains("id"));
    ASSERT_TRUE(c["organizations"].is_array());
  }
  // Ann had two organizations. The trashed one drops out, and the one that remains is written with
  // main false.
  EXPECT_EQ((*document)["contacts"][0]["organizations"],
            (Json::array({{{"main", false}, {"name", "Live Ltd"}, {"title", ""}}})))
      << (*document)["contacts"][0]["organizations"].dump();
}

TEST(Export, AnEntryThatDoesntOpenMeansNoFile) {
  SecureApp s;
  TempDir dir;
  s.app.settings.test_export_folder = dir.file("exports");
  DataKey other = test::test_key();
  // One flipped bit makes a different key, so entry 2 can't be opened with the key the app uses,
  // while entry 1 can.
  other[0] ^= 1;
  test::put_vault_entry(s.db(), test::test_key(), 1, Json{{"title", "fine"}});
  test::put_vault_entry(s.db(), other, 2, Json{{"title", "sealed under another key"}});
  // One unreadable entry stops the whole export instead of being skipped, and the answer gives no
  // detail about which one it was.
  EXPECT_EQ(s.refusal("vault.export"), "internal: Ondrel couldn't save that. The details are in its log file.");
  EXPECT_TRUE(test::files_in(dir.file("exports")).empty());
  // The last export time must not move for an export that failed, or the changed count would start
  // from a file that doesn't exist. The audit gets no line either.
  EXPECT_EQ(sql_text(s.db(), "SELECT count(*) FROM meta WHERE key IN ('last_export', 'export_key')"), "0");
  EXPECT_TRUE(test::audit_lines(s.db()).empty());
}

TEST(WalletSheetData, AccountsAndTheirBankContactFillTheCards) {
  SecureApp s;
  test::run_sql(s.db(),
                "INSERT INTO contact (id, kind, display_name, company, created, updated) VALUES "
                "(7, 'organization', 'Harbour', 'Harbour', 'x', 'x');"
                "INSERT INTO contact_point (contact_id, position, kind, label, value) VALUES "
                "(7, 0, 'phone', 'lost or stolen', '+1 800 555 0100'), (7, 1, 'url', '', 'https://harbour.example');");
  // Account 3 is tied to contact 7, which has its own lost-or-stolen number, while account 4 has
  // only its own values, two of them empty. Together the cards show which source wins for each
  // field.
  Json document{
      {"bank_accounts",
       {{{"id", 3}, {"bank", "Harbour Bank"}, {"bank_contact", 7}, {"phone", "own"}},
        {{"id", 4}, {"bank", ""}, {"phone", "0200"}, {"url", ""}}}},
      {"cards",
       {{{"nickname", "a"}, {"bank_account", 3}, {"phone", "card's"}, {"issuer", "x"}},
        {{"nickname", "b"}, {"bank_account", 4}, {"issuer", "kept"}, {"url", "kept.example"}},
        {{"nickname", "c"}, {"bank_account", 3.0}, {"issuer", "alone"}}}}};
  auto cards = wallet_sheet_data(s.db(), document);
  ASSERT_TRUE(cards) << cards.error().display();
  // The account's bank name replaces the issuer on the card. For the phone, the bank contact's
  // number wins over both the account's "own" and the number on the card.
  EXPECT_EQ((*cards)[0]["issuer"], "Harbour Bank");
  EXPECT_EQ((*cards)[0]["phone"], "+1 800 555 0100");
  EXPECT_EQ((*cards)[0]["url"], "https://harbour.example");
  // Empty account values don't overwrite: issuer and url stay as the card had them, and only the
  // phone is filled in. Comparing the whole object also shows that nothing else was added.
  EXPECT_EQ((*cards)[1], (Json{{"nickname", "b"}, {"bank_account", 4}, {"issuer", "kept"}, {"phone", "0200"},
                               {"url", "kept.example"}}));
  EXPECT_EQ((*cards)[2]["issuer"], "alone");  // 3.0 isn't a whole number
}

// Merges the given kinds into a format and version header. A member of the same name in kinds
// would replace the header's value.
Json minimal_document(Json kinds) {
  Json document{{"format", "jix-export"}, {"version", 2}};
  document.update(kinds);
  return document;
}

TEST(Import, ARefusedRecordLeavesNothingBehind) {
  SecureApp s;
  const DataKey key = test::test_key();
  // The category is resolved before the contact's checks refuse it (a given name that isn't text).
  Json document = minimal_document(
      {{"contacts", {{{"given", 5}, {"category", "Made for a refused one"}},
                     {{"given", "Bob"}}}}});
  auto answer = import_export_file(s.db(), key, document);
  ASSERT_TRUE(answer) << answer.error().display();
  // Each record is accounted for: the refused one counts as unreadable and Bob as brought in,
  // which adds up to the two in the file.
  EXPECT_EQ((*answer)["contacts"], (Json{{"in_file", 2}, {"brought_in", 1}, {"unreadable", 1}}));
  // The category made for the refused contact is undone with it, while the next record still goes
  // in, so undoing works per record and not only for the whole import.
  EXPECT_EQ(sql_text(s.db(), "SELECT count(*) FROM category WHERE name = 'Made for a refused one'"), "0");
  EXPECT_EQ(sql_text(s.db(), "SELECT group_concat(display_name) FROM contact"), "Bob");
}

TEST(Import, AFailureHalfWayLeavesEveryTableAsItWas) {
  SecureApp s;
  const DataKey key = test::test_key();
  // The trigger raises a database error, which isn't the same as a refused record: it must fail
  // the whole import instead of adding to the unreadable count.
  test::run_sql(s.db(), "CREATE TRIGGER no_notes BEFORE INSERT ON note BEGIN SELECT RAISE(ABORT, 'injected'); END");
  Json document = minimal_document({{"categories", {"New one"}},
                                    {"passwords", {{{"id", 4}, {"title", "mail"}, {"password", "pw"}}}},
                                    {"contacts", {{{"given", "Ann"}, {"category", "Friends of Ann"}}}},
                                    {"notes", {{{"title", "n"}, {"body", "b"}}}}});
  // Four counts are joined into one text, so a single comparison covers them. The audit is among
  // them, since a line there would report an import that was rolled back.
  const std::string counts =
      "SELECT (SELECT count(*) FROM vault_entry) || ' ' || (SELECT count(*) FROM contact) || ' ' || "
      "(SELECT count(*) FROM category) || ' ' || (SELECT count(*) FROM audit)";
  const std::string before = sql_text(s.db(), counts);
  auto failed = import_export_file(s.db(), key, document);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("injected"), std::string::npos);
  EXPECT_EQ(sql_text(s.db(), counts), before);
  EXPECT_FALSE(in_transaction(s.db()));
  test::run_sql(s.db(), "DROP TRIGGER no_notes");
  // The same document must go in once the trigger is gone. Rows left from the failed run would
  // make their kind count as already filled, and it would be skipped.
  auto retried = import_export_file(s.db(), key, document);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ((*retried)["passwords"]["brought_in"], 1);
  EXPECT_EQ((*retried)["notes"]["brought_in"], 1);
}

TEST(Import, SetAsideLoginsComeBackOnlyForTheSameDatabase) {
  for (const bool same : {true, false}) {
    SecureApp s;
    const DataKey key = test::test_key();
    // The site login refers to entry 40, which isn't in the vault, and is marked as set aside. The
    // import brings in a password with that same id.
    test::run_sql(s.db(),
                  "INSERT INTO meta (key, value) VALUES ('db_id', 'abc') ON CONFLICT (key) DO UPDATE SET value = 'abc';"
                  "INSERT INTO shortcut (id, name, url, created, updated) VALUES (5, 's', 'https://s.example', 'x', 'x');"
                  "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (5, 40, 1)");
    // Entry ids have meaning only within one database: 40 in a file from elsewhere is an unrelated
    // entry, so the matching number must not revive the login.
    Json document = minimal_document({{"database_id", same ? "abc" : "other"},
                                      {"passwords", {{{"id", 40}, {"title", "back"}, {"password", "pw"}}}},
                                      {"shortcuts", {{{"name", "skipped"}}}}});
    auto answer = import_export_file(s.db(), key, document);
    ASSERT_TRUE(answer) << answer.error().display();
    // The shortcut inserted above makes the import skip the kind, so the login's site is the row
    // that was already there.
    EXPECT_EQ((*answer)["shortcuts"]["skipped"], "Ondrel already has some");
    const std::string logins = sql_text(s.db(), "SELECT count(*) FROM site_login WHERE set_aside = 0");
    EXPECT_EQ(logins, same ? "1" : "0") << (same ? "same database" : "another database");
  }
}

TEST(Import, CategoriesAreMadeEvenWhenEveryKindIsSkipped) {
  SecureApp s;
  const DataKey key = test::test_key();
  // The only note is in the trash, and it is enough to make the import treat notes as already
  // present.
  test::run_sql(s.db(), "INSERT INTO note (title, body, created, updated, deleted_at) VALUES ('old', '', 'x', 'x', 'x')");
  // The category list also holds a number and an empty text, and neither may stop the named
  // category from being made.
  Json document = minimal_document({{"categories", {"From the file", 5, ""}}, {"notes", {{{"title", "n"}}}}});
  auto answer = import_export_file(s.db(), key, document);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["notes"], (Json{{"in_file", 1}, {"brought_in", 0}, {"skipped", "Ondrel already has some"}}));
  EXPECT_EQ(sql_text(s.db(), "SELECT count(*) FROM category WHERE name = 'From the file'"), "1");
}

TEST(Import, ParsingRefusesDeepDocuments) {
  EXPECT_TRUE(parse_export_file("{\"a\": [[[]]]}"));
  // Nesting of 1000 levels is the deepest accepted, and one more is refused.
  EXPECT_FALSE(parse_export_file(std::string(1001, '[') + std::string(1001, ']')));
  EXPECT_TRUE(parse_export_file(std::string(1000, '[') + std::string(1000, ']')));
  // The explicit length keeps the NUL byte in the text, so this checks that bytes after a complete
  // document are refused.
  EXPECT_FALSE(parse_export_file(std::string("{}\0", 3)));
  EXPECT_FALSE(parse_export_file("{"));
}

}  // namespace
}  // namespace jix
