/*
 * Calls the vault's functions by name through the app and pins their refusal texts, JSON answers
 * and audit rows. A refusal is compared as one text, the code and then the message, so a change of
 * wording fails here. Each test builds its own VaultApp, so ids start at 1 and the audit starts
 * empty. Within a test the calls build on one another, and moving one can change the answers and
 * audit rows after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::audit_lines;
using test::run_sql;
using test::sql_text;
using test::VaultApp;

const std::string kGone = "not_found: That log-in no longer exists.";
const std::string kGiveId = "bad_argument: give the entry's \"id\"";
// The functions that need the data key. vault.generate is left out because it works while locked;
// a new function has to be added by hand to be covered by the test below.
const std::vector<std::string> kNine = {"vault.list",   "vault.get",    "vault.save",  "vault.delete", "vault.restore",
                                        "vault.purge",  "vault.reveal", "vault.link",  "vault.linked"};

// Both an empty object and wrongly typed values must give the lock's refusal. A bad_argument text
// here would mean that the arguments were looked at before the lock.
TEST(VaultFunctions, LockedEveryFunctionButTheGeneratorIsForbiddenEvenWithBadArguments) {
  VaultApp v;
  forget_data_key(v.app);
  for (const std::string& f : kNine) {
    for (const Json& data : {Json::object(), Json{{"id", "x"}, {"entry", 5}, {"organization", "x"}}}) {
      EXPECT_EQ(v.refusal(f, data),
                "forbidden: Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or "
                "your security key.")
          << f;
    }
  }
  EXPECT_EQ(v.ok("vault.generate")["password"].get<std::string>().size(), 20u);
  // The generator does without the data key but not without a session.
  v.app.session_digest.reset();
  EXPECT_EQ(v.refusal("vault.generate"), "unauthorized: You are not logged in to Ondrel.");
}

TEST(VaultFunctions, ARefusedArgumentStillRenewsTheSecureActivity) {
  VaultApp v;
  // Ten minutes back, so a renewal is a clear jump forward and can't be lost in the clock's
  // resolution.
  v.app.secure_activity = Clock::now() - std::chrono::minutes(10);
  const auto before = v.app.secure_activity;
  EXPECT_EQ(v.refusal("vault.get"), kGiveId);
  EXPECT_GT(v.app.secure_activity, before);
  // The generator doesn't touch it.
  v.app.secure_activity = before;
  v.ok("vault.generate");
  EXPECT_EQ(v.app.secure_activity, before);
  // Neither the refused vault.get nor the generator leaves an audit row.
  EXPECT_TRUE(audit_lines(v.db()).empty());
}

TEST(VaultFunctions, IdsAreJsonIntegersWithinSixtyFourBits) {
  VaultApp v;
  for (std::string_view f : {"vault.get", "vault.delete", "vault.restore", "vault.purge", "vault.reveal", "vault.link"}) {
    // 12.0 and 1e2 are whole but held as floats, and 9223372036854775808 is 2^63, one more than a
    // signed 64-bit integer can hold. They are refused, not rounded or wrapped.
    for (const Json& id : {Json(), Json("12"), Json(12.0), Json(1e2), Json(9223372036854775808ull), Json::array({1}),
                           Json(true)}) {
      // The null organization is a valid argument for vault.link, so the id alone is at fault. A
      // null id in the list above stands for leaving the key out.
      Json data{{"organization", nullptr}};
      if (!id.is_null()) data["id"] = id;
      EXPECT_EQ(v.refusal(f, data), kGiveId) << f << " " << id.dump();
    }
    // -1 is an integer, so it passes the argument check and fails in the lookup. vault.link has
    // its own text because it looks up two things.
    EXPECT_EQ(v.refusal(f, Json{{"id", -1}, {"organization", nullptr}}),
              f == "vault.link" ? "not_found: That log-in or organization no longer exists." : kGone)
        << f;
  }
}

// Takes one entry through save, link, unlink, trash, restore, trash again and purge. The audit
// list at the end depends on this exact sequence.
TEST(VaultFunctions, EachFunctionsPathsAnswersAndNotFoundTexts) {
  VaultApp v;
  // Contact 7 is a live organization, 8 is a person and 9 is in the trash: a deleted_at that isn't
  // NULL is enough for that, whatever its text.
  run_sql(v.db(),
          "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
          " (7, 'organization', 'Acme', '', '', NULL), (8, 'person', 'Ann', '', '', NULL),"
          " (9, 'organization', 'Gone', '', '', 'x');"
          "INSERT INTO shortcut (id, name, url, created, updated) VALUES (20, 'site', '', '', '')");
  EXPECT_EQ(v.refusal("vault.save", Json::object()), "bad_argument: give the \"entry\"");
  // A title of one space counts as no title.
  EXPECT_EQ(v.refusal("vault.save", Json{{"entry", Json{{"title", " "}}}}),
            "bad_argument: Enter a title for this log-in.");
  const std::int64_t id = v.save(Json{{"title", "Bank"}, {"password", "pw"}, {"site", 20}});
  EXPECT_EQ(id, 1);
  // An id inside the entry asks for an update, so an unknown one is refused and doesn't create a
  // row.
  EXPECT_EQ(v.refusal("vault.save", Json{{"entry", Json{{"id", 5}, {"title", "x"}}}}), kGone);
  EXPECT_EQ(v.ok("vault.get", Json{{"id", id}})["title"], "Bank");
  EXPECT_EQ(v.refusal("vault.get", Json{{"id", 2}}), kGone);
  EXPECT_EQ(v.ok("vault.list")["rows"].size(), 1u);

  // vault.link: id, then the presence of "organization", then its type.
  EXPECT_EQ(v.refusal("vault.link", Json{{"id", id}}), "bad_argument: give the \"organization\"");
  for (const Json& bad : {Json("7"), Json(true), Json(7.0), Json::array(), Json::object(), Json(9223372036854775808ull)})
    EXPECT_EQ(v.refusal("vault.link", Json{{"id", id}, {"organization", bad}}),
              "bad_argument: \"organization\" is an organization's id, or null");
  // A person, a trashed organization and an id with no row get the same answer.
  for (int org : {8, 9, 99})
    EXPECT_EQ(v.refusal("vault.link", Json{{"id", id}, {"organization", org}}),
              "not_found: That log-in or organization no longer exists.");
  EXPECT_EQ(v.ok("vault.link", Json{{"id", id}, {"organization", 7}}), (Json{{"id", id}}));
  EXPECT_EQ(v.ok("vault.get", Json{{"id", id}})["organization_id"], 7);

  // vault.linked: an integer organization wins over the site; neither is a refusal.
  EXPECT_EQ(v.ok("vault.linked", Json{{"organization", 7}, {"site", 99}})["rows"].size(), 1u);
  // The text "7" isn't an integer, so the site decides; the save above linked the entry to site
  // 20. The username was never given and reads as empty text.
  EXPECT_EQ(v.ok("vault.linked", Json{{"organization", "7"}, {"site", 20}})["rows"][0]["username"], "");
  EXPECT_EQ(v.refusal("vault.linked", Json{{"organization", "7"}, {"site", 2.0}}),
            "bad_argument: give the \"organization\" or the \"site\"");
  // Null takes the organization off again, so the lookup by 7 then finds no rows.
  EXPECT_EQ(v.ok("vault.link", Json{{"id", id}, {"organization", nullptr}}), (Json{{"id", id}}));
  EXPECT_EQ(v.ok("vault.linked", Json{{"organization", 7}})["rows"], Json::array());

  // Restore and purge look in the trash, so a live entry counts as gone for them, just as a
  // trashed one does for delete and link.
  EXPECT_EQ(v.refusal("vault.restore", Json{{"id", id}}), kGone);
  EXPECT_EQ(v.refusal("vault.purge", Json{{"id", id}}), kGone);
  EXPECT_EQ(v.ok("vault.delete", Json{{"id", id}}), (Json{{"id", id}}));
  EXPECT_EQ(v.refusal("vault.delete", Json{{"id", id}}), kGone);
  EXPECT_EQ(v.refusal("vault.link", Json{{"id", id}, {"organization", nullptr}}),
            "not_found: That log-in or organization no longer exists.");
  EXPECT_EQ(v.ok("vault.list")["rows"].size(), 0u);
  // The text "true" doesn't ask for the trash: it gives the live list, which is empty by now.
  EXPECT_EQ(v.ok("vault.list", Json{{"deleted", "true"}})["rows"].size(), 0u);
  EXPECT_EQ(v.ok("vault.list", Json{{"deleted", true}})["rows"].size(), 1u);
  EXPECT_EQ(v.ok("vault.get", Json{{"id", id}})["deleted_at"].is_string(), true);
  EXPECT_EQ(v.ok("vault.reveal", Json{{"id", id}}), (Json{{"password", "pw"}}));  // the trash is found
  EXPECT_EQ(v.ok("vault.restore", Json{{"id", id}}), (Json{{"id", id}}));
  EXPECT_EQ(v.ok("vault.delete", Json{{"id", id}}), (Json{{"id", id}}));
  EXPECT_EQ(v.ok("vault.purge", Json{{"id", id}}), (Json{{"id", id}}));
  EXPECT_EQ(v.refusal("vault.reveal", Json{{"id", id}}), kGone);
  // Eight successful calls leave eight rows, and linking and unlinking share one text. The
  // refusals, gets and lists in between leave none.
  EXPECT_EQ(audit_lines(v.db()),
            (std::vector<std::string>{"entry added|entry 1", "entry's organization changed|entry 1",
                                      "entry's organization changed|entry 1", "entry trashed|entry 1",
                                      "password shown|entry 1", "entry restored|entry 1", "entry trashed|entry 1",
                                      "entry deleted|entry 1"}));
}

TEST(VaultFunctions, RevealAuditsEachShowingOrCopyAndNeverTheSecret) {
  VaultApp v;
  const std::int64_t id = v.save(Json{{"title", "Bank"}, {"password", "hunter2"}});
  const std::int64_t empty = v.save(Json{{"title", "Empty"}});
  // Only the exact text "copy" is audited as a copy. "copied", "COPY", a number and a missing
  // purpose count as showing, and none of them is refused.
  for (const Json& purpose : {Json("copy"), Json("copied"), Json("COPY"), Json(1), Json()}) {
    Json data{{"id", id}};
    if (!purpose.is_null()) data["purpose"] = purpose;
    EXPECT_EQ(v.ok("vault.reveal", data), (Json{{"password", "hunter2"}}));
  }
  // An entry without a password answers with empty text, and the showing is still audited.
  EXPECT_EQ(v.ok("vault.reveal", Json{{"id", empty}}), (Json{{"password", ""}}));
  const std::vector<std::string> lines = audit_lines(v.db());
  // Skips the two "entry added" rows that the saves above wrote.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"password copied|entry 1", "password shown|entry 1", "password shown|entry 1",
                                      "password shown|entry 1", "password shown|entry 1", "password shown|entry 2"}));
  // A record that doesn't open: "internal", and no audit row.
  run_sql(v.db(), "UPDATE vault_entry SET nonce = x'00' WHERE id = 1");
  EXPECT_EQ(v.refusal("vault.reveal", Json{{"id", id}}),
            "internal: Ondrel couldn't save that. The details are in its log file.");
  EXPECT_EQ(v.refusal("vault.get", Json{{"id", id}}),
            "internal: Ondrel couldn't save that. The details are in its log file.");
  // An update needs the old record to open, so it is refused too and the row isn't overwritten.
  EXPECT_EQ(v.refusal("vault.save", Json{{"entry", Json{{"id", id}, {"title", "x"}}}}),
            "internal: Ondrel couldn't save that. The details are in its log file.");
  EXPECT_EQ(audit_lines(v.db()).size(), lines.size());
  // One unreadable record doesn't fail the list. Its row comes first because its replacement title
  // starts with "(".
  EXPECT_EQ(v.ok("vault.list")["rows"][0]["damaged"], true);
  // Moving to the trash doesn't open the record, so a damaged entry can still be removed.
  EXPECT_EQ(v.ok("vault.delete", Json{{"id", id}}), (Json{{"id", id}}));
  EXPECT_EQ(sql_text(v.db(), "SELECT count(*) FROM audit WHERE detail LIKE '%hunter2%' OR detail LIKE '%Bank%'"), "0");
}

TEST(VaultFunctions, TheGeneratorsArgumentsInOrder) {
  VaultApp v;
  const std::string length = "bad_argument: Choose a length from 8 to 128 characters.";
  // The four kinds are switched off as well, so getting the length text shows that the length is
  // checked first. 7 and 129 lie just outside the range, and 20.0 fails for being a float.
  for (const Json& bad : {Json(7), Json(129), Json(20.0), Json(-20), Json("20"), Json(true)})
    EXPECT_EQ(v.refusal("vault.generate", Json{{"length", bad}, {"lower", false}, {"upper", false}, {"digits", false},
                                              {"symbols", false}}),
              length)
        << bad.dump();
  EXPECT_EQ(v.refusal("vault.generate", Json{{"lower", false}, {"upper", false}, {"digits", false}, {"symbols", false}}),
            "bad_argument: Tick at least one kind of character to use.");
  for (int n : {8, 128}) EXPECT_EQ(v.ok("vault.generate", Json{{"length", n}})["password"].get<std::string>().size(), n);
  // A null length counts as a missing one and gives the default of 20.
  EXPECT_EQ(v.ok("vault.generate", Json{{"length", nullptr}})["password"].get<std::string>().size(), 20u);
  // One random password could hold the four kinds by luck. Fifty of the shortest length make a
  // generator that doesn't guarantee them very likely to fail.
  for (int i = 0; i < 50; ++i) {
    const std::string p = v.ok("vault.generate", Json{{"length", 8}})["password"];
    EXPECT_NE(p.find_first_of("abcdefghijkmnpqrstuvwxyz"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("23456789"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("!@#$%^&*()-_=+[]{};:,.?/"), std::string::npos) << p;
    // Look-alike characters stay out by default; the sets above lack the same letters and digits.
    EXPECT_EQ(p.find_first_of("O0oIl1|"), std::string::npos) << p;
  }
  // "alike" is the text "true" here, which doesn't switch it on, so 0 and 1 must stay out.
  // "digits" isn't given and defaults to on.
  const Json only_digits{{"lower", false}, {"upper", false}, {"symbols", false}, {"length", 128}, {"alike", "true"}};
  const std::string digits = v.ok("vault.generate", only_digits)["password"];
  EXPECT_EQ(digits.find_first_not_of("23456789"), std::string::npos) << digits;
  Json alike = only_digits;
  alike["alike"] = true;
  std::string seen;
  // Ten passwords of 128 digits make 1280 draws. If the ten digits are equally likely, the chance
  // of missing 0 is 0.9^1280, which is practically nothing.
  for (int i = 0; i < 10; ++i) seen += v.ok("vault.generate", alike)["password"].get<std::string>();
  EXPECT_NE(seen.find('0'), std::string::npos);
  EXPECT_NE(seen.find('1'), std::string::npos);
  EXPECT_TRUE(audit_lines(v.db()).empty());
  EXPECT_EQ(v.app.pending, 0u);
}

TEST(VaultFunctions, AChangeWhileNoDriveIsThereIsListedAtOnceAndCountedPending) {
  VaultApp v;
  const std::int64_t id = v.save(Json{{"title", "Offline"}});
  // The save counts one pending change, and the list shows the entry while that change is still
  // pending.
  EXPECT_EQ(v.app.pending, 1u);
  EXPECT_EQ(v.ok("vault.list")["rows"][0]["id"], id);
}

}  // namespace
}  // namespace jix
