/*
 * Checks the pure readers of a decoded bank account and the small list and text helpers beneath
 * them, then the opening of sealed accounts. Most checks feed JSON straight to a function, with
 * values of the wrong type or case among them, since the readers answer with an empty or fallback
 * value instead of failing. Only the bank name test needs a database, because the name may come
 * from a contact row. The sealing tests make a record for one kind and id and then try to open it
 * under another kind, id or key.
 */
#include "jix-worker/src/cards/bank_accounts.hpp"

#include <gtest/gtest.h>

#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/tests/store/memory_database.hpp"

namespace jix {
namespace {

using qv::Json;

TEST(PayloadHelpers, WordsTextsAndPresentParts) {
  EXPECT_TRUE(is_one_of("pin", {"password", "pin"}));
  EXPECT_FALSE(is_one_of("PIN", {"password", "pin"}));
  EXPECT_FALSE(is_one_of("", {"password"}));
  EXPECT_TRUE(is_one_of("", {""}));
  EXPECT_FALSE(is_one_of("x", {}));
  // Entries that aren't text are dropped without an error, and below a value that isn't a list at
  // all gives an empty result.
  EXPECT_EQ(json_array_texts(Json::array({1, "a", nullptr})), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(json_array_texts(Json("a")).empty());
  EXPECT_EQ(present_texts({"Issuer", ""}), (std::vector<std::string>{"Issuer"}));
  // Present means not empty; a single space counts and isn't trimmed.
  EXPECT_EQ(present_texts({" ", ""}), (std::vector<std::string>{" "}));
  EXPECT_TRUE(present_texts({"", ""}).empty());
}

TEST(PayloadHelpers, OldIdsMappedToNewOnes) {
  const std::unordered_map<std::int64_t, std::int64_t> map{{7, 70}, {8, 80}};
  // 9 has no new id and is dropped, while the repeated 7 gives 70 twice, so the result may be
  // shorter than the input but keeps its repeats.
  EXPECT_EQ(map_ids({7, 9, 7}, map), (std::vector<std::int64_t>{70, 70}));
  EXPECT_TRUE(map_ids({7}, {}).empty());
  EXPECT_TRUE(map_ids({}, map).empty());
}

TEST(BankAccountReaders, LabelLastFourLoginIdsAndKindLabels) {
  EXPECT_EQ(bank_account_label(Json{{"nickname", ""}, {"bank", "First Bank"}, {"kind", "checking"}}),
            "First Bank Checking");
  EXPECT_EQ(bank_account_label(Json{{"nickname", "Bills"}, {"bank", "First Bank"}, {"kind", "checking"}}), "Bills");
  // "savings account" isn't a known kind, so it adds nothing to the label and isn't shown as it
  // stands.
  EXPECT_EQ(bank_account_label(Json{{"nickname", ""}, {"bank", ""}, {"kind", "savings account"}}), "");
  EXPECT_EQ(bank_account_label(Json{{"bank", 5}, {"kind", "online"}}), "Online account");
  EXPECT_EQ(account_kind_label("money_market"), "Money market");
  EXPECT_EQ(account_kind_label("Checking"), "");
  EXPECT_EQ(last_four(Json{{"number", "12345678"}}), "5678");
  EXPECT_EQ(last_four(Json{{"number", "123"}}), "123");
  EXPECT_EQ(last_four(Json::object()), "");
  // The cut counts bytes. These are 6 bytes, 1 C3 A9 2 3 4, so the last four would begin at A9, in
  // the middle of a character. Below, the last four are C3 A9 3 4, a clean cut.
  EXPECT_EQ(last_four(Json{{"number", "1\xC3\xA9" "234"}}), "");  // the cut would split é
  EXPECT_EQ(last_four(Json{{"number", "12\xC3\xA9" "34"}}), "\xC3\xA9" "34");
  // An empty log-in list wins over password_entry, which is read only when the list is absent, as
  // in the next check.
  EXPECT_EQ(account_login_ids(Json{{"logins", Json::array()}, {"password_entry", 5}}), std::vector<std::int64_t>{});
  EXPECT_EQ(account_login_ids(Json{{"password_entry", 5}}), std::vector<std::int64_t>{5});
  // Text and fractions are skipped, and a repeated id stays repeated.
  EXPECT_EQ(account_login_ids(Json{{"logins", Json::array({3, "4", 3, 2.5})}}), (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(account_login_ids(Json{{"password_entry", 5.0}}), std::vector<std::int64_t>{});
}

TEST(BankAccountReaders, TheBankNameComesFromItsContactWhenThereIsOne) {
  Database db = test::migrated_memory_database();
  ASSERT_TRUE(db.execute(
      "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES (7, 'organization', 'Acme', "
      "'', '', 'x')"));
  EXPECT_EQ(bank_name(db, Json{{"bank_contact", 7}, {"bank", "typed"}}), "Acme");  // trashed still names it
  EXPECT_EQ(bank_name(db, Json{{"bank_contact", 8}, {"bank", "typed"}}), "typed");
  EXPECT_EQ(bank_name(db, Json{{"bank_contact", "7"}, {"bank", "typed"}}), "typed");
  // 7.0 isn't a JSON integer and so isn't looked up, and there is no typed name to fall back on.
  EXPECT_EQ(bank_name(db, Json{{"bank_contact", 7.0}}), "");
}

TEST(BankAccountReaders, AnAccountOpensOnlyInItsOwnRow) {
  DataKey key{};
  key[3] = 9;
  const Json payload{{"nickname", "a"}};
  const Sealed s = seal_record(key, RecordKind::bank_account, 12, payload);
  EXPECT_EQ(open_bank_account(key, 12, as_text(s.sealed), as_text(s.nonce)), payload);
  // Kind and id are bound into the seal, so the right key isn't enough: the same bytes fail under
  // id 13, and below a vault entry with id 12 fails as an account.
  EXPECT_FALSE(open_bank_account(key, 13, as_text(s.sealed), as_text(s.nonce)));
  const Sealed entry = seal_record(key, RecordKind::vault_entry, 12, payload);
  EXPECT_FALSE(open_bank_account(key, 12, as_text(entry.sealed), as_text(entry.nonce)));
}

TEST(BankAccountReaders, OneCipherContextOpensRowAfterRowAndAFailureDoesntSpoilIt) {
  DataKey key{};
  key[0] = 1;
  SealOpener opener(key);
  const Sealed a = seal_record(key, RecordKind::bank_account, 1, Json{{"nickname", "a"}});
  const Sealed b = seal_record(key, RecordKind::card, 2, Json{{"nickname", "b"}});
  EXPECT_EQ(open_bank_account(opener, 1, as_text(a.sealed), as_text(a.nonce)), (Json{{"nickname", "a"}}));
  // Three failures of different sorts, a wrong id, a short nonce and an empty payload, come
  // between good openings. Each must leave the shared context usable for the card and the account
  // opened after them.
  EXPECT_FALSE(open_bank_account(opener, 2, as_text(a.sealed), as_text(a.nonce)));
  EXPECT_FALSE(open_bank_account(opener, 1, as_text(a.sealed), "short"));
  EXPECT_FALSE(open_bank_account(opener, 1, "", as_text(a.nonce)));
  EXPECT_EQ(opener.open_record(RecordKind::card, 2, as_text(b.sealed), as_text(b.nonce)), (Json{{"nickname", "b"}}));
  EXPECT_EQ(open_bank_account(opener, 1, as_text(a.sealed), as_text(a.nonce)), (Json{{"nickname", "a"}}));
  // Changing a single byte of the key is enough for the record not to open.
  DataKey other = key;
  other[0] = 2;
  SealOpener wrong(other);
  EXPECT_FALSE(wrong.open_record(RecordKind::card, 2, as_text(b.sealed), as_text(b.nonce)));
}

}  // namespace
}  // namespace jix
