/*
 * Checks what the vault's reading functions build from sealed entries: the view, the details, the
 * link object, the titles, the linked rows and the list. The tests work on the database directly,
 * without the app. Odd records are made by sealing other JSON over a saved row, and damaged ones
 * by overwriting the nonce or payload so that the record no longer opens. Each test has a fresh
 * database and its literal ids follow the order of the saves, so a save added in the middle shifts
 * the later ids.
 */
#include <gtest/gtest.h>

#include <map>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/store/memory_database.hpp"
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::checked;
using test::run_sql;

// Adds to the fixture a list call that reports its own error and the contacts, categories and
// sites that several tests link to.
class Views : public test::VaultDb {
 protected:
  // On failure the test is marked failed and the caller gets null, which has no rows.
  Json rows(bool deleted = false) {
    auto list = list_vault_entries(db, key, deleted);
    EXPECT_TRUE(list) << (list ? "" : list.error().display());
    return list ? (*list)["rows"] : Json();
  }
  // Contact 8 is a person and 9 is trashed, category 50 is merged into 40, and site 22 is trashed.
  // Sites 20 and 21 have names that differ only in case, which leaves their order to the id. Site
  // 23 is an ordinary live site: it is the tests' own site_login rows that set it aside.
  void contacts_and_sites() {
    run_sql(db,
            "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
            " (7, 'organization', 'Acme', '', '', NULL), (8, 'person', 'Ann', '', '', NULL),"
            " (9, 'organization', 'Gone', '', '', 'x');"
            "INSERT INTO category (id, name) VALUES (40, 'Live'), (50, 'Merged');"
            "UPDATE category SET merged_into = 40 WHERE id = 50;"
            "INSERT INTO shortcut (id, name, url, created, updated, deleted_at) VALUES"
            " (20, 'same', 'https://b.example/', '', '', NULL), (21, 'Same', 'https://a.example:8443/x', '', '', NULL),"
            " (22, 'trashed', '', '', '', 'x'), (23, 'aside', '', '', '', NULL)");
  }
};

TEST_F(Views, TheViewNormalisesKindCategoryAndExpiresAndKeepsOtherKeys) {
  contacts_and_sites();
  const std::int64_t id = save(Json{{"title", "A"}});
  // Goes past the checks of a save. "PIN" isn't the stored form "pin", so the view falls back to
  // password; category 50 is followed to 40; the number in expires becomes empty text; the unknown
  // key x is passed through.
  put_record(id, Json{{"title", "A"}, {"kind", "PIN"}, {"category_id", 50}, {"expires", 5}, {"password", "pw"}, {"x", 1}});
  // Trashed before the view is read, to show that a view also opens entries in the trash.
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, id, true));
  // The first * takes the value of a call that may fail, the second the entry that may not exist.
  const Json view = **vault_entry_view(db, key, id);
  EXPECT_EQ(view["kind"], "password");
  EXPECT_EQ(view["kind_text"], "Password");
  EXPECT_EQ(view["category_id"], 40);
  EXPECT_EQ(view["category"], "Live");
  EXPECT_EQ(view["expires"], "");
  EXPECT_EQ(view["password"], "pw");
  EXPECT_EQ(view["x"], 1);
  EXPECT_EQ(view["id"], id);
  EXPECT_TRUE(view["deleted_at"].is_string());
  EXPECT_TRUE(view["created"].is_string() && view["updated"].is_string());
  // Its link object keeps the stored kind text.
  EXPECT_EQ(**vault_entry_link(db, key, Json(id)),
            (Json{{"id", id}, {"title", "A"}, {"kind", "PIN"}, {"kind_text", "Password"}, {"trashed", true}}));
  // An integer id with no row still gives a link object, with a null title. An id that isn't an
  // integer gives none.
  EXPECT_EQ(**vault_entry_link(db, key, Json(999)), (Json{{"id", 999}, {"title", nullptr}, {"trashed", false}}));
  EXPECT_FALSE(*vault_entry_link(db, key, Json("1")));
  // Category 66 doesn't exist, so the id becomes null and the name empty.
  put_record(id, Json{{"title", "A"}, {"category_id", 66}});
  EXPECT_EQ((**vault_entry_view(db, key, id))["category_id"], nullptr);
  EXPECT_EQ((**vault_entry_view(db, key, id))["category"], "");
  // A missing row is an empty answer, whereas a record that doesn't open, as below, is an error.
  EXPECT_FALSE(*vault_entry_view(db, key, 999));
  run_sql(db, "UPDATE vault_entry SET nonce = x'00'");
  auto damaged = vault_entry_view(db, key, id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), kUnreadableEntry);
  // A damaged entry's link object looks like that of a missing one: trashed is false although this
  // row is in the trash.
  EXPECT_EQ(**vault_entry_link(db, key, Json(id)), (Json{{"id", id}, {"title", nullptr}, {"trashed", false}}));
  // The titles leave a damaged entry out and don't fail.
  EXPECT_TRUE(vault_entry_titles(db, key)->empty());
}

TEST_F(Views, TitlesAreWhatTheOpenedRecordWouldGive) {
  // Each text sealed as it is: the titles must match the record the parser makes of it, the last
  // "title" counting, anything but a top-level object left out.
  const std::vector<std::string> texts = {
      R"({"title":"A","x":{"title":"inner"}})",
      R"({"title":"first","n":1,"title":"last"})",
      R"({"title":"A","title":5})",
      R"({"title":["x"],"b":[1,{"c":null}]})",
      R"({"a":[{"title":"deep"}],"title":"B"})",
      R"({"title":null,"t":true})",
      R"({"title":"caf\u00e9 \"q\"","f":1.5e3})",
      R"({})",
      R"(["title","A"])",
      R"("A")",
      R"(7)",
      R"({"title":"A"} x)",
      R"({"title":"A")",
      "{\"title\":\"\xff\"}",
      "",
  };
  std::map<std::int64_t, std::string> expected;
  for (const std::string& text : texts) {
    // The associated data is made from the row's id, so the row has to exist before its text can
    // be sealed.
    const std::int64_t id = save(Json{{"title", "t"}});
    // put_record can't be used here: it takes a parsed value, which would lose the repeated titles
    // and couldn't hold the broken texts.
    const Sealed s = seal(key, record_associated_data(RecordKind::vault_entry, id), text);
    auto st = prepare_with(db, "UPDATE vault_entry SET payload = ?1, nonce = ?2 WHERE id = ?3", {nullptr, nullptr, id});
    ASSERT_TRUE(st && st->bind_blob(1, as_text(s.sealed)) && st->bind_blob(2, as_text(s.nonce)) && st->run());
    // The last argument turns exceptions off. Broken text then gives a discarded value, which
    // isn't an object and so isn't expected among the titles.
    const Json record = Json::parse(text, nullptr, false);
    if (record.is_object()) expected[id] = std::string(member_text(record, "title"));
  }
  // The first eight texts are objects, {} included. The array, the string, the number, the
  // trailing x, the unclosed object, the invalid UTF-8 and the empty text drop out. The fixed
  // count keeps the test from passing with too few expected titles.
  ASSERT_EQ(expected.size(), 8u);
  auto titles = vault_entry_titles(db, key);
  ASSERT_TRUE(titles);
  std::map<std::int64_t, std::string> got;
  for (const auto& [id, title] : *titles) got[id] = title.title;
  EXPECT_EQ(got, expected);
}

TEST_F(Views, DetailsShowAccountsTheOrganizationAndLiveSitesButNoPassword) {
  contacts_and_sites();
  // An empty password counts as having none. Organization 9 is in the trash, and the details still
  // name it, marked as trashed.
  const std::int64_t id = save(Json{{"title", "A"}, {"password", ""}, {"organization_id", 9}});
  // Contact 8 is a person, so both organization keys come out null for this entry.
  const std::int64_t person = save(Json{{"title", "B"}, {"password", "x"}, {"organization_id", 8}});
  run_sql(db,
          "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (20, 1, 0), (21, 1, 0), (22, 1, 0), (23, 1, 1)");
  // Accounts name their log-ins by entry id, and 1 is the first save above. This one has a
  // nickname, which becomes its label, and only the last four digits of its number are shown.
  test::put_bank_account(db, key, 1, Json{{"nickname", "zeta"}, {"logins", {1}}, {"number", "12345678"}});
  // Without a nickname the label is made from bank and kind, "First Bank Checking", which sorts
  // before "zeta". The bank shown is the linked contact's name, Acme, and not the account's own
  // text.
  test::put_bank_account(db, key, 2, Json{{"bank", "First Bank"}, {"kind", "checking"}, {"bank_contact", 7},
                                          {"logins", {1}}, {"status", "closed"}});
  // The last argument puts the account in the trash, so the details leave it out.
  test::put_bank_account(db, key, 3, Json{{"nickname", "trashed"}, {"logins", {1}}}, true);
  const Json details = **vault_entry_details(db, key, id);
  EXPECT_FALSE(details.contains("password"));
  EXPECT_EQ(details["has_password"], false);
  EXPECT_EQ(details["organization_id"], 9);
  EXPECT_EQ(details["organization_link"], (Json{{"id", 9}, {"name", "Gone"}, {"trashed", true}}));
  EXPECT_EQ(details["accounts"],
            Json::array({Json{{"id", 2}, {"label", "First Bank Checking"}, {"bank", "Acme"}, {"last4", ""}, {"closed", true}},
                         Json{{"id", 1}, {"label", "zeta"}, {"bank", ""}, {"last4", "5678"}, {"closed", false}}}));
  // Sites 20 and 21 remain; 22 is trashed and 23 is set aside for this entry.
  ASSERT_EQ(details["sites"].size(), 2u);
  EXPECT_EQ(details["sites"][0], (Json{{"id", 20}, {"name", "same"}, {"site", "b.example"}, {"url", "https://b.example/"}}));
  EXPECT_EQ(details["sites"][1]["id"], 21);
  const Json other = **vault_entry_details(db, key, person);
  EXPECT_EQ(other["has_password"], true);
  EXPECT_EQ(other["organization_id"], nullptr);
  EXPECT_EQ(other["organization_link"], nullptr);
}

TEST_F(Views, LinkedRowsOfAnOrganizationAndOfASite) {
  contacts_and_sites();
  save(Json{{"title", "b"}, {"organization_id", 7}, {"kind", "pin"}});
  save(Json{{"title", "A"}, {"organization_id", 7}, {"username", "me"}, {"password", "x"}});
  save(Json{{"title", "c"}, {"organization_id", 7}});
  save(Json{{"title", "other"}});
  // Id 3 is "c", which then appears neither for the organization nor for the site.
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, 3, true));
  EXPECT_EQ(*vault_entries_of_organization(db, key, 7),
            Json::array({Json{{"id", 2}, {"title", "A"}, {"kind_text", "Password"}},
                         Json{{"id", 1}, {"title", "b"}, {"kind_text", "PIN"}}}));
  run_sql(db, "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (20, 1, 0), (20, 2, 0), (20, 3, 0),"
              " (20, 4, 1), (20, 5, 0)");  // 3 trashed, 4 set aside, 5 no row
  // Takes the id that site 20 already links to. Once its payload is broken, the site's rows leave
  // it out, unlike the list, which shows a damaged row.
  save(Json{{"title", "damaged"}});  // id 5
  run_sql(db, "UPDATE vault_entry SET payload = x'00' WHERE id = 5");
  EXPECT_EQ(*vault_entries_of_site(db, key, 20),
            Json::array({Json{{"id", 2}, {"title", "A"}, {"username", "me"}, {"kind", "password"},
                              {"kind_text", "Password"}, {"has_password", true}},
                         Json{{"id", 1}, {"title", "b"}, {"username", ""}, {"kind", "pin"}, {"kind_text", "PIN"},
                              {"has_password", false}}}));
}

TEST_F(Views, TheListOrdersByLowerCasedTitleThenIdAndShowsDamagedRows) {
  // "alpha" and "Alpha" are equal once lower-cased, so their ids decide.
  save(Json{{"title", "alpha"}});
  save(Json{{"title", "Alpha"}});
  save(Json{{"title", "beta"}});
  save(Json{{"title", "\xC3\x89tude"}});  // É sorts after every ASCII letter
  // These two enclose the damaged row's title, "(this entry can't be read)": a, t, z after the
  // bracket. That shows the row is sorted by this text and not simply put first or last.
  save(Json{{"title", "(a"}});
  save(Json{{"title", "(z"}});
  save(Json{{"title", "gone"}});
  ASSERT_TRUE(*trash_or_restore_vault_entry(db, 7, true));
  run_sql(db, "UPDATE vault_entry SET nonce = x'00' WHERE id = 3");
  std::vector<std::string> order;
  for (const Json& r : rows()) order.push_back(std::to_string(r["id"].get<int>()) + " " + r["title"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"5 (a", "3 (this entry can't be read)", "6 (z", "1 alpha", "2 Alpha",
                                             "4 \xC3\x89tude"}));
  const Json damaged = rows()[1];
  // The whole object is compared, so a key added to damaged rows must be added here. "updated" is
  // taken from the answer itself, as the test can't know the time, so its value isn't checked.
  EXPECT_EQ(damaged, (Json{{"id", 3}, {"title", "(this entry can't be read)"}, {"site_ids", Json::array()},
                           {"has_password", false}, {"category_id", nullptr}, {"updated", damaged["updated"]},
                           {"damaged", true}, {"site", ""}, {"account", ""}, {"organization", ""}, {"kind", ""},
                           {"kind_text", ""}, {"expires", ""}, {"url", ""}, {"username", ""}, {"tags", ""},
                           {"category", ""}, {"search", ""}}));
  ASSERT_EQ(rows(true).size(), 1u);
  EXPECT_EQ(rows(true)[0]["title"], "gone");
}

TEST_F(Views, AListRowCarriesItsSitesAccountsOrganizationAndSearchText) {
  contacts_and_sites();
  save(Json{{"title", "Bank"}, {"url", "u"}, {"username", "me"}, {"password", "secret"}, {"tags", {"b", "a"}},
            {"category_id", 50}, {"organization_id", 7}, {"kind", "pin"}, {"expires", "2030-01-01"}});
  save(Json{{"title", "Empty"}});
  save(Json{{"title", "Person"}, {"organization_id", 8}});
  // Site 21 is linked before 20, so the order expected below comes from sorting and not from
  // insertion.
  run_sql(db, "INSERT INTO site_login (site_id, entry_id, set_aside) VALUES (21, 1, 0), (20, 1, 0), (22, 1, 0), (23, 1, 1)");
  // Nicknames sort without regard to ASCII case: abc, again, Zed. Plain byte order would put Zed
  // first. This account also belongs to entry 3.
  test::put_bank_account(db, key, 1, Json{{"nickname", "Zed"}, {"bank", "ACME"}, {"logins", {1, 3}}});
  test::put_bank_account(db, key, 2, Json{{"nickname", "abc"}, {"bank", "Other"}, {"logins", {1}}});
  // A second account at "Other": the bank's name must still appear once in the organization text.
  test::put_bank_account(db, key, 3, Json{{"nickname", "again"}, {"bank", "Other"}, {"logins", {1}}});
  test::put_bank_account(db, key, 4, Json{{"nickname", "\xC3\x84"}, {"bank", "\xC3\xA4"}, {"logins", {3}}});
  test::put_bank_account(db, key, 5, Json{{"nickname", "in trash"}, {"bank", "T"}, {"logins", {1}}}, true);
  const Json list = rows();
  ASSERT_EQ(list.size(), 3u);
  const Json& bank = list[0];
  EXPECT_EQ(bank["site"], "same; Same");
  EXPECT_EQ(bank["site_ids"], Json({20, 21}));
  EXPECT_EQ(bank["account"], "abc; again; Zed");
  EXPECT_EQ(bank["organization"], "Acme; Other");  // ACME repeats the organization but for ASCII case
  EXPECT_EQ(bank["organization_id"], 7);
  EXPECT_EQ(bank["category_id"], 40);
  EXPECT_EQ(bank["category"], "Live");
  EXPECT_EQ(bank["tags"], "b, a");
  EXPECT_EQ(bank["has_password"], true);
  EXPECT_EQ(bank["kind_text"], "PIN");
  EXPECT_EQ(bank["expires"], "2030-01-01");
  EXPECT_FALSE(bank.contains("password") || bank.contains("damaged"));
  // Title, url, username, tags, category, kind, accounts, organizations and sites, joined by
  // single spaces. The password isn't among them.
  EXPECT_EQ(bank["search"], "Bank u me b, a Live PIN abc; again; Zed Acme; Other same; Same");
  // Empty parts keep their separators: four empty ones between title and kind make five spaces,
  // and three after the kind make three.
  EXPECT_EQ(list[1]["search"], "Empty     Password   ");
  EXPECT_EQ(list[1]["has_password"], false);
  const Json& person = list[2];
  // Contact 8 is a person, so the entry has no organization of its own; the names below come from
  // the banks of accounts 1 and 4.
  EXPECT_EQ(person["organization_id"], nullptr);
  // Ä and ä differ in a non-ASCII letter's case: both names stay.
  EXPECT_EQ(person["organization"], "ACME; \xC3\xA4");
  EXPECT_EQ(person["account"], "Zed; \xC3\x84");
}

// A record that doesn't open costs one row, but a column of the wrong type fails the whole list.
TEST_F(Views, AColumnOfAnUnexpectedTypeFailsTheList) {
  save(Json{{"title", "A"}});
  // x'35' is a blob. SQLite doesn't convert blobs to text, so the column's type is wrong although
  // its byte is a readable digit.
  run_sql(db, "UPDATE vault_entry SET updated = x'35'");
  EXPECT_FALSE(list_vault_entries(db, key, false));
  // Makes updated a text again, so that the payload, now text where a blob belongs, is the one
  // thing wrong.
  run_sql(db, "UPDATE vault_entry SET updated = 'x', payload = 'text'");
  EXPECT_FALSE(list_vault_entries(db, key, false));
}

}  // namespace
}  // namespace jix
