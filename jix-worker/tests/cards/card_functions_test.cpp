// The eight card functions over a secure App: paths, answers, not-found texts, the list rows and
// their order, reveals and their audit rows, saves against the stored columns, damaged rows,
// failures in the middle of a change, and ids that never come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

namespace jix {
namespace {

using qv::Json;
using test::audit_lines;
using test::card_payload;
using test::put_card;
using test::run_sql;
using test::SecureApp;
using test::sql_text;

// One text serves for a card that was never there, one that was purged and one in the wrong state
// for the call, such as a trashed card being saved.
const std::string kGone = "not_found: That card no longer exists.";
const std::string kGiveId = "bad_argument: give the card's \"id\"";
// Also the answer when a stored card can't be read, not just when a save fails.
const std::string kInternal = "internal: Ondrel couldn't save that. The details are in its log file.";
const std::vector<std::string> kEight = {"cards.list",    "cards.get",     "cards.reveal", "cards.save",
                                         "cards.delete",  "cards.restore", "cards.purge",  "cards.for_contact"};

std::int64_t save(SecureApp& a, Json card) { return a.id_of("cards.save", Json{{"card", std::move(card)}}); }

// Keeps the order of the rows, so one comparison checks both which cards are listed and how they
// are sorted.
std::vector<std::int64_t> ids_of(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const Json& r : rows) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

TEST(CardFunctions, LockedEveryFunctionIsForbiddenEvenWithBadArgumentsAndRefusalsRenewTheActivity) {
  SecureApp a;
  // Without the data key the app counts as locked, though its session goes on.
  forget_data_key(a.app);
  for (const std::string& f : kEight) {
    // The second set of arguments is wrong for each function. A "bad_argument" answer here would
    // mean that the arguments were looked at before the lock.
    for (const Json& data : {Json::object(), Json{{"id", "x"}, {"card", 5}, {"field", "cvc"}}})
      EXPECT_EQ(a.refusal(f, data),
                "forbidden: Passwords, Cards, Bank and Settings are locked. Unlock them with the master password or "
                "your security key.")
          << f;
  }
  // A second, unlocked app, because the first has lost its key.
  SecureApp b;
  // Put ten minutes back so that a renewal shows as a clear jump forward. A refused call must
  // renew the time just like a successful one.
  b.app.secure_activity = Clock::now() - std::chrono::minutes(10);
  const auto before = b.app.secure_activity;
  EXPECT_EQ(b.refusal("cards.get"), kGiveId);
  EXPECT_GT(b.app.secure_activity, before);
  // The data key is still there, so this refusal comes from the missing session.
  b.app.session_digest.reset();
  EXPECT_EQ(b.refusal("cards.list"), "unauthorized: You are not logged in to Ondrel.");
}

TEST(CardFunctions, IdsAreJsonIntegersWithinSixtyFourBits) {
  SecureApp a;
  for (std::string_view f : {"cards.get", "cards.reveal", "cards.delete", "cards.restore", "cards.purge",
                             "cards.for_contact"}) {
    // Json() stands for leaving the id out. 7.0 and 1e2 are whole numbers but held as floating
    // point, and 9223372036854775808 is one more than the largest signed 64-bit integer.
    for (const Json& id : {Json(), Json("7"), Json(7.0), Json(1e2), Json(9223372036854775808ull), Json(true),
                           Json::array({1})}) {
      // A valid field is sent along so that cards.reveal can only object to the id.
      Json data{{"field", "number"}};
      if (!id.is_null()) data["id"] = id;
      EXPECT_EQ(a.refusal(f, data), kGiveId) << f << " " << id.dump();
    }
    // -1 is a proper integer, so it passes the argument check and simply matches nothing.
    // cards.for_contact then answers an empty list, which the helper shows as "(answered)" because
    // the call wasn't refused.
    const std::string minus = a.refusal(f, Json{{"id", -1}, {"field", "number"}});
    EXPECT_EQ(minus, f == "cards.for_contact" ? "(answered) {\"cards\":[]}" : kGone) << f;
  }
  EXPECT_EQ(a.refusal("cards.save", Json{{"card", Json{{"id", -1}, {"issuer", "x"}}}}), kGone);
  EXPECT_EQ(a.refusal("cards.save", Json::object()), "bad_argument: give the \"card\"");
  EXPECT_EQ(a.ok("cards.list"), Json({{"rows", Json::array()}}));
  // Refused calls and plain listing leave no audit rows.
  EXPECT_TRUE(audit_lines(a.db()).empty());
}

TEST(CardFunctions, RowsSearchTextsAndTheirOrder) {
  SecureApp a;
  const std::int64_t visa = save(a, Json{{"nickname", "Visa"}, {"issuer", "First Bank"}, {"network", "Visa"},
                                         {"number", "4111 1111 1111 1234"}, {"expires", "2031-12"}});
  const std::int64_t lower = save(a, Json{{"nickname", "visa"}});
  const std::int64_t banana = save(a, Json{{"issuer", "Banana"}, {"network", ""}, {"kind", "debit"},
                                           {"tags", Json::array({"home", "travel"})}, {"bank_account", 4}});
  const std::int64_t apple = save(a, Json{{"issuer", "apple"}, {"network", "MC"}, {"holder", "Ann"}, {"number", "123456789012"}});
  // Card 40 is stored straight into the table and then made unreadable, so its nickname "x" can't
  // be used for the label or the order.
  put_card(a.db(), test::test_key(), 40, Json{{"nickname", "x"}});
  run_sql(a.db(), "UPDATE card SET nonce = zeroblob(12) WHERE id = 40");
  const Json rows = a.ok("cards.list")["rows"];
  // The unreadable card comes first, then the labels without regard to case: in plain byte order
  // "Banana" would stand before "apple".
  EXPECT_EQ(ids_of(rows), (std::vector<std::int64_t>{40, apple, banana, visa, lower}));
  // Members from the sealed payload are left empty, while id and updated come from the row's own
  // columns and are still right.
  EXPECT_EQ(rows[0], (Json{{"id", 40}, {"label", "(this card can't be read)"}, {"kind", ""}, {"issuer", ""},
                           {"network", ""}, {"holder", ""}, {"last4", ""}, {"expires", ""}, {"status", ""},
                           {"tags", ""}, {"search", ""}, {"updated", "2001-01-01T00:00:00Z"}, {"damaged", true}}));
  const Json& v = rows[3];
  // Label, issuer, network, holder, last four and tags are joined by single spaces, and an empty
  // part keeps its space. The missing holder gives the two spaces before 1234, and the missing
  // tags the one at the end.
  EXPECT_EQ(v["search"], "Visa First Bank Visa  1234 ");
  EXPECT_EQ(v["expires"], "12/31");
  EXPECT_EQ(v["kind"], "credit");
  EXPECT_EQ(v["status"], "active");
  EXPECT_EQ(v["bank_account"], nullptr);
  EXPECT_FALSE(v.contains("damaged"));
  // The last four are all of the number that a list row may show; no member of the row holds the
  // whole.
  EXPECT_FALSE(v.dump().find("4111") != std::string::npos);
  EXPECT_EQ(rows[1]["label"], "apple MC");
  EXPECT_EQ(rows[1]["search"], "apple MC apple MC Ann 9012 ");
  EXPECT_EQ(rows[2]["label"], "Banana");
  EXPECT_EQ(rows[2]["kind"], "debit");
  EXPECT_EQ(rows[2]["tags"], "home, travel");
  EXPECT_EQ(rows[2]["bank_account"], 4);
  // Network, holder and last four are empty here, which makes four spaces between the issuer and
  // the tags.
  EXPECT_EQ(rows[2]["search"], "Banana Banana    home, travel");
  // The text "true" isn't the JSON value true, so the five live cards are listed and not the empty
  // trash.
  EXPECT_EQ(a.ok("cards.list", Json{{"deleted", "true"}})["rows"].size(), 5u);
  EXPECT_TRUE(a.ok("cards.list", Json{{"deleted", true}})["rows"].empty());
}

TEST(CardFunctions, DetailsHideTheNumberAndPinButKeepTheCvc) {
  SecureApp a;
  run_sql(a.db(),
          "INSERT INTO contact (id, kind, display_name, created, updated, deleted_at) VALUES"
          " (12, 'person', 'Ann', '', '', 'x'), (13, 'organization', 'Bank', '', '', NULL)");
  // This account is stored in the trash, so that the link to it can be checked for its trashed
  // mark.
  test::put_bank_account(a.db(), test::test_key(), 4, Json{{"nickname", "Bills"}, {"number", "99887766"}}, true);
  // The holder contact 12 is in the trash and the issuer contact 14 doesn't exist, which gives two
  // different links below. No PIN is given.
  const std::int64_t id = save(a, Json{{"issuer", "I"}, {"number", "4111111111111111"}, {"cvc", "123"},
                                       {"holder_contact", 12}, {"issuer_contact", 14}, {"bank_account", 4},
                                       {"kind", "debit"}});
  const Json d = a.ok("cards.get", Json{{"id", id}});
  EXPECT_FALSE(d.contains("number"));
  EXPECT_FALSE(d.contains("pin"));
  EXPECT_EQ(d["cvc"], "123");
  // Flags tell whether a number or PIN is stored, without giving it away; the value itself comes
  // from cards.reveal.
  EXPECT_EQ(d["has_number"], true);
  EXPECT_EQ(d["has_pin"], false);
  EXPECT_EQ(d["last4"], "1111");
  EXPECT_EQ(d["label"], "I");
  EXPECT_EQ(d["kind"], "debit");
  EXPECT_EQ(d["deleted_at"], nullptr);
  // A trashed contact is still named and marked. A missing one, below, keeps its id with a null
  // name and isn't marked as trashed.
  EXPECT_EQ(d["holder_link"], (Json{{"id", 12}, {"name", "Ann"}, {"trashed", true}}));
  EXPECT_EQ(d["issuer_link"], (Json{{"id", 14}, {"name", nullptr}, {"trashed", false}}));
  EXPECT_EQ(d["bank_link"], (Json{{"id", 4}, {"label", "Bills"}, {"last4", "7766"}, {"trashed", true}}));
  run_sql(a.db(), "DELETE FROM bank");
  EXPECT_EQ(a.ok("cards.get", Json{{"id", id}})["bank_link"],
            (Json{{"id", 4}, {"label", nullptr}, {"last4", ""}, {"trashed", false}}));
  const std::int64_t plain = save(a, Json{{"issuer", "I"}, {"bank_account", nullptr}});
  // With no id stored the whole link is null, unlike the link to a vanished account, which is
  // still an object with the id.
  EXPECT_EQ(a.ok("cards.get", Json{{"id", plain}})["bank_link"], nullptr);
  EXPECT_EQ(a.ok("cards.get", Json{{"id", plain}})["holder_link"], nullptr);
}

TEST(CardFunctions, RevealsAnswerTheFieldAndAuditBeforeAnswering) {
  SecureApp a;
  const std::int64_t id = save(a, Json{{"issuer", "I"}, {"number", "4111111111111111"}});
  // The field must match exactly, so "PIN" and "Number" are refused. "cvc" is refused as well;
  // cards.get shows that one directly.
  for (const char* field : {"PIN", "cvc", "", "Number"})
    EXPECT_EQ(a.refusal("cards.reveal", Json{{"id", id}, {"field", field}}), "bad_argument: \"field\" is number or pin");
  EXPECT_EQ(a.refusal("cards.reveal", Json{{"id", "x"}, {"field", "cvc"}}), kGiveId);  // id first
  EXPECT_EQ(a.ok("cards.reveal", Json{{"id", id}, {"field", "number"}, {"purpose", "copy"}}),
            Json({{"value", "4111111111111111"}}));
  // Only the exact word "copy" is audited as copied. "copied" here and "COPY" below are taken as
  // shown.
  EXPECT_EQ(a.ok("cards.reveal", Json{{"id", id}, {"field", "number"}, {"purpose", "copied"}})["value"],
            "4111111111111111");
  // The card has no PIN, and the answer is an empty text, not a refusal. It is audited all the
  // same.
  EXPECT_EQ(a.ok("cards.reveal", Json{{"id", id}, {"field", "pin"}, {"purpose", "COPY"}})["value"], "");
  a.ok("cards.reveal", Json{{"id", id}, {"field", "pin"}, {"purpose", "copy"}});
  a.ok("cards.delete", Json{{"id", id}});
  // A card in the trash can still be revealed.
  EXPECT_EQ(a.ok("cards.reveal", Json{{"id", id}, {"field", "number"}})["value"], "4111111111111111");
  EXPECT_EQ(a.refusal("cards.reveal", Json{{"id", 99}, {"field", "number"}}), kGone);
  const std::string d = "card " + std::to_string(id);
  // The refused calls, with a wrong field, a wrong id or the missing card 99, have no line here.
  EXPECT_EQ(audit_lines(a.db()),
            (std::vector<std::string>{"card added|" + d, "card number copied|" + d, "card number shown|" + d,
                                      "card PIN shown|" + d, "card PIN copied|" + d, "card trashed|" + d,
                                      "card number shown|" + d}));
}

TEST(CardFunctions, SavesKeepTheColumnsInStepWithThePayload) {
  SecureApp a;
  const std::int64_t id = save(a, Json{{"issuer", "I"}, {"number", "4111111111111111"}, {"cvc", "123"},
                                       {"pin", "9876"}, {"due_day", 5}, {"due_remind", 2}, {"expires", "2030-01"},
                                       {"expiry_remind", 30}, {"status", "closed"}, {"phone", "555"}});
  const Json stored = card_payload(a.db(), test::test_key(), id).value();
  // The stored payload has its full set of 24 members, including those the save didn't mention.
  EXPECT_EQ(stored.size(), 24u);
  // The final 1 says that a new card's created and updated times are equal.
  EXPECT_EQ(sql_text(a.db(), "SELECT closed || '|' || due_day || '|' || due_remind || '|' || expires || '|' || "
                             "expiry_remind || '|' || length(nonce) || '|' || (created = updated) FROM card"),
            "1|5|2|2030-01|30|12|1");
  // Dismissed reminders survive a rename and go with a change of their own columns.
  run_sql(a.db(), "UPDATE card SET due_reminded = 'd', expiry_reminded = 'e', updated = 'old'");
  // Same due and expiry values as before, but no status, so the card becomes active again. Number,
  // PIN and CVC are left out on purpose to see them kept.
  Json again{{"id", id}, {"issuer", "J"}, {"due_day", 5}, {"due_remind", 2}, {"expires", "2030-01"}, {"expiry_remind", 30}};
  save(a, again);
  // Reads as reminder 'd' and reminder 'e' kept, closed 0, and 1 for a fresh updated time.
  EXPECT_EQ(sql_text(a.db(), "SELECT due_reminded || expiry_reminded || closed || (updated <> 'old') FROM card"),
            "de01");
  Json stored2 = card_payload(a.db(), test::test_key(), id).value();
  EXPECT_EQ(stored2["number"], "4111111111111111");  // absent secrets stay
  EXPECT_EQ(stored2["pin"], "9876");
  EXPECT_EQ(stored2["phone"], "");  // other absent members clear
  // The due day goes from 5 to 6, which clears the due reminder alone; the expiry reminder 'e' has
  // its own columns and stays.
  again["due_day"] = 6;
  // An empty text clears a secret, where leaving it out would keep it.
  again["cvc"] = "";
  save(a, again);
  EXPECT_EQ(sql_text(a.db(), "SELECT coalesce(due_reminded, 'null') || expiry_reminded FROM card"), "nulle");
  EXPECT_EQ(card_payload(a.db(), test::test_key(), id).value()["cvc"], "");
  again.erase("expires");
  again.erase("expiry_remind");
  save(a, again);
  // A card without an expiry stores an empty text in expires but NULL in expiry_remind. quote()
  // makes the two distinguishable.
  EXPECT_EQ(sql_text(a.db(), "SELECT quote(expires) || quote(expiry_reminded) || quote(expiry_remind) FROM card"),
            "''NULLNULL");
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM audit WHERE action = 'card changed'"), "3");
  // A card in the trash can't be changed; a purged id names no card.
  a.ok("cards.delete", Json{{"id", id}});
  EXPECT_EQ(a.refusal("cards.save", Json{{"card", again}}), kGone);
  EXPECT_EQ(a.refusal("cards.delete", Json{{"id", id}}), kGone);
  // No card has this id, so there is nothing to restore.
  EXPECT_EQ(a.refusal("cards.restore", Json{{"id", id + 1}}), kGone);
  a.ok("cards.restore", Json{{"id", id}});
  EXPECT_EQ(a.refusal("cards.purge", Json{{"id", id}}), kGone);  // never a live card
  a.ok("cards.delete", Json{{"id", id}});
  EXPECT_EQ(a.ok("cards.purge", Json{{"id", id}}), Json({{"id", id}}));
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM card"), "0");
  EXPECT_EQ(a.refusal("cards.save", Json{{"card", again}}), kGone);
}

TEST(CardFunctions, UnreadableCardsAnswerInternalAndAreStillMovedAndPurged) {
  SecureApp a;
  const DataKey key = test::test_key();
  put_card(a.db(), key, 5, Json{{"nickname", "five"}, {"number", "4111111111111111"}});
  // Three ways of not opening: a zero nonce, another row's payload, a payload that opens to [].
  put_card(a.db(), key, 6, Json{{"nickname", "six"}});
  run_sql(a.db(), "UPDATE card SET nonce = zeroblob(12) WHERE id = 6");
  put_card(a.db(), key, 7, Json{{"nickname", "seven"}});
  // The bytes of card 5 are intact, but they are sealed to row 5 and so don't open in row 7.
  run_sql(a.db(), "UPDATE card SET (payload, nonce) = (SELECT payload, nonce FROM card WHERE id = 5) WHERE id = 7");
  // Sealed correctly for card 8, so decryption succeeds; it fails later because the content is a
  // list and not an object.
  const Sealed list = seal(key, record_associated_data(RecordKind::card, 8), "[]");
  run_sql(a.db(), "INSERT INTO card (id, payload, nonce, created, updated) VALUES (8, x'" + to_hex(list.sealed) +
                      "', x'" + to_hex(list.nonce) + "', '', '')");
  // The save is refused too, so the unreadable payload isn't overwritten with a new one.
  for (std::int64_t id : {6, 7, 8}) {
    EXPECT_EQ(a.refusal("cards.get", Json{{"id", id}}), kInternal) << id;
    EXPECT_EQ(a.refusal("cards.reveal", Json{{"id", id}, {"field", "number"}}), kInternal) << id;
    EXPECT_EQ(a.refusal("cards.save", Json{{"card", Json{{"id", id}, {"issuer", "x"}}}}), kInternal) << id;
  }
  EXPECT_TRUE(audit_lines(a.db()).empty());
  int damaged = 0;
  // The answer is kept in a variable because the loop refers into it. Looping over the rows of a
  // temporary would, before C++23, use it after it was destroyed.
  const Json listed = a.ok("cards.list");
  for (const Json& row : listed["rows"]) damaged += row.contains("damaged") ? 1 : 0;
  EXPECT_EQ(damaged, 3);
  // A column of another type fails the whole list.
  run_sql(a.db(), "UPDATE card SET payload = 'text' WHERE id = 8");
  // A payload that doesn't open costs one row of the list, marked as damaged. A payload column
  // that holds text where bytes belong fails the whole call.
  EXPECT_EQ(a.refusal("cards.list"), kInternal);
  run_sql(a.db(), "DELETE FROM card WHERE id = 8");
  // Trashing, restoring and purging work without opening the payload, so an unreadable card can
  // still be got rid of.
  a.ok("cards.delete", Json{{"id", 6}});
  a.ok("cards.restore", Json{{"id", 6}});
  a.ok("cards.delete", Json{{"id", 6}});
  a.ok("cards.purge", Json{{"id", 6}});
  EXPECT_EQ(sql_text(a.db(), "SELECT group_concat(id) FROM card"), "5,7");
}

TEST(CardFunctions, CardsOfAContact) {
  SecureApp a;
  // Contact 3 is both holder and issuer here, so this card must be listed twice, once for each
  // role.
  const std::int64_t both = save(a, Json{{"nickname", "b"}, {"holder_contact", 3}, {"issuer_contact", 3}});
  const std::int64_t holder = save(a, Json{{"nickname", "A"}, {"holder_contact", 3}, {"status", "closed"}});
  const std::int64_t trashed = save(a, Json{{"nickname", "c"}, {"issuer_contact", 3}});
  a.ok("cards.delete", Json{{"id", trashed}});
  save(a, Json{{"nickname", "d"}, {"issuer_contact", 4}});
  // Sorted by label without regard to case, "A" before "b", and for one card the holder role
  // before the issuer role. The closed card is included, while the trashed one and the card of
  // contact 4 are not.
  EXPECT_EQ(a.ok("cards.for_contact", Json{{"id", 3}})["cards"],
            Json::parse(R"([{"closed":true,"id":)" + std::to_string(holder) +
                        R"(,"label":"A","last4":"","role":"holder"},{"closed":false,"id":)" + std::to_string(both) +
                        R"(,"label":"b","last4":"","role":"holder"},{"closed":false,"id":)" + std::to_string(both) +
                        R"(,"label":"b","last4":"","role":"issuer"}])"));
}

TEST(CardFunctions, AFailedChangeLeavesNothingBehind) {
  SecureApp a;
  // Makes the audit row fail, so the save breaks off after it has begun to write.
  run_sql(a.db(), "CREATE TRIGGER no_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'no audit'); END");
  EXPECT_EQ(a.refusal("cards.save", Json{{"card", Json{{"issuer", "x"}}}}), kInternal);
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM card"), "0");  // no x'' row
  // The mark for used ids is taken back with the card, so the failed save uses up no id.
  EXPECT_EQ(sql_text(a.db(), "SELECT count(*) FROM meta WHERE key = 'card_id_mark'"), "0");
}

TEST(CardFunctions, APurgedIdIsNeverHandedOutAgain) {
  SecureApp a;
  const DataKey key = test::test_key();
  const std::int64_t first = save(a, Json{{"issuer", "one"}});
  const std::int64_t newest = save(a, Json{{"issuer", "two"}});
  // A save raises the mark to the id it has just handed out.
  EXPECT_EQ(sql_text(a.db(), "SELECT value FROM meta WHERE key = 'card_id_mark'"), std::to_string(newest));
  // Purging needs the card in the trash first. It is the newest card, whose id would be the next
  // to be given out if the table alone decided.
  a.ok("cards.delete", Json{{"id", newest}});
  a.ok("cards.purge", Json{{"id", newest}});
  const std::int64_t next = save(a, Json{{"issuer", "three"}});
  EXPECT_GT(next, newest);
  EXPECT_GT(newest, first);
  // A database from before the mark: the purge itself sets it.
  run_sql(a.db(), "DELETE FROM meta WHERE key = 'card_id_mark'");
  // Stored straight into the trash with id 50, without a save that would have set the mark.
  put_card(a.db(), key, 50, Json{{"issuer", "old"}}, true);
  a.ok("cards.purge", Json{{"id", 50}});
  EXPECT_EQ(sql_text(a.db(), "SELECT value FROM meta WHERE key = 'card_id_mark'"), "50");
  // The cards left have much lower ids, so 51 follows from the mark of 50.
  EXPECT_EQ(save(a, Json{{"issuer", "four"}}), 51);
  const std::string audit = audit_lines(a.db()).back();
  EXPECT_EQ(audit, "card added|card 51");
}

}  // namespace
}  // namespace jix
