// The bodies that change bank accounts without looking at vault entries: save, trash and
// restore, purge and the holders, each in one transaction that also holds its audit row; and
// what the account's cards go through with it (the linked cards, closing them).
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {
namespace {

using qv::Json;

// A piece of SQL, joined into the statements as neighbouring string literals. It gives UTC in
// whole seconds as text.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

Json optional_number(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The account's trash time; none when there is no row or it is live.
DbResult<std::optional<std::string>> account_trash_time(const Database& db, std::int64_t id) {
  auto st = prepare_with(db, "SELECT deleted_at FROM bank WHERE id = ?1", {id});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row and a live account both give none; the caller tells them apart by the number of
  // rows its UPDATE changed.
  if (!*row) return std::optional<std::string>();
  return st->read_optional_text(0);
}

// The live account's view for a change; none when it is missing or in the trash.
DbResult<std::optional<Json>> live_account(const Database& db, const DataKey& key, std::int64_t id) {
  auto view = bank_account_view(db, key, id);
  if (!view) return std::unexpected(std::move(view.error()));
  // A trashed account is wiped here, since the caller receives none and would have nothing left to
  // wipe.
  if (*view && !(**view)["deleted_at"].is_null()) {
    wipe_account_secrets(**view);
    return std::optional<Json>();
  }
  return view;
}

}  // namespace

// Walks the whole card table, because a card names its account inside the sealed payload where SQL
// can't see it. Cards in the trash are included, with their trash time. The records come back
// open, and the caller has to wipe each one.
DbResult<std::vector<LinkedCard>> linked_card_rows(const Database& db, const DataKey& key, std::int64_t account) {
  std::vector<LinkedCard> cards;
  auto st = Statement::prepare(db, "SELECT id, payload, nonce, deleted_at FROM card ORDER BY id");
  if (!st) return std::unexpected(std::move(st.error()));
  SealOpener opener(key);
  JIX_TRY(each_sealed_row(*st, [&](const Statement& s, SealedRow&& row) -> DbResult<void> {
    auto deleted = s.read_optional_text(3);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    auto record = open_card(opener, row.id, row.payload, row.nonce);
    // A card that won't open can't tell which account it belongs to, so it is left out and the
    // callers don't touch it.
    if (!record) return {};
    // A card without an account gives an empty optional, which differs from any id, so it is
    // passed over and wiped here.
    if (whole_number_member(*record, "bank_account") != account) {
      wipe_card_secrets(*record);
      return {};
    }
    cards.push_back(LinkedCard{std::move(*record), row.id, std::move(*deleted)});
    return {};
  }));
  return cards;
}

// Begins no transaction of its own; it runs inside the one of save_bank_account, so the account
// and its cards are closed by a single commit. Cards in the trash are closed too, as
// linked_card_rows returns them.
DbResult<void> close_account_cards(const Database& db, const DataKey& key, std::int64_t account) {
  auto cards = linked_card_rows(db, key, account);
  if (!cards) return std::unexpected(std::move(cards.error()));
  for (LinkedCard& card : *cards) {
    // A card that is already closed isn't sealed again, but the wipe below still reaches it.
    if (member_text(card.record, "status") != "closed") {
      card.record["status"] = "closed";
      const Sealed sealed = seal_record(key, RecordKind::card, card.id, card.record);
      // The status inside the payload and the plain `closed` column are written by one statement,
      // so the two can't disagree.
      auto st = Statement::prepare(db, "UPDATE card SET payload = ?1, nonce = ?2, closed = 1 WHERE id = ?3");
      if (!st) return std::unexpected(std::move(st.error()));
      JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
      JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
      JIX_TRY(st->bind_int(3, card.id));
      JIX_TRY(st->run());
    }
    wipe_card_secrets(card.record);
  }
  return {};
}

DbResult<std::optional<std::int64_t>> save_bank_account(const Database& db, const DataKey& key,
                                                        const AccountArguments& account) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t id = 0;
  std::string stored_number;
  std::vector<std::int64_t> stored_logins;
  std::vector<AccountHolder> stored_holders;
  // For a known id, the number, the log-ins and the holders are taken from the stored record
  // first, since the caller may leave each of them out. A missing or trashed account ends the call
  // here, before anything is written.
  if (account.id) {
    id = *account.id;
    auto view = live_account(db, key, id);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view) return std::optional<std::int64_t>();
    stored_number = std::string(member_text(**view, "number"));
    stored_logins = account_login_ids(**view);
    stored_holders = account_holders(**view);
    wipe_account_secrets(**view);
  } else {
    // The id comes from the mark, so an id once purged is never handed out again; the empty row
    // is sealed below, before the transaction ends.
    auto next = next_id(db, IdTable::bank);
    if (!next) return std::unexpected(std::move(next.error()));
    id = *next;
    JIX_TRY(execute_with(db,
                         "INSERT INTO bank (id, payload, nonce, created, updated) VALUES (?1, x'', x'', " JIX_NOW
                         ", " JIX_NOW ")",
                         {id}));
  }
  // A list that wasn't given keeps the stored one, while a given but empty list clears it. For a
  // new account the stored lists are empty.
  const std::vector<std::int64_t>& logins = account.logins ? *account.logins : stored_logins;
  const std::vector<AccountHolder>& holders = account.holders ? *account.holders : stored_holders;
  std::optional<std::int64_t> bank_contact = account.bank_contact;
  // A given contact id wins over the bank's name. With only a name, the organization is looked up
  // or made within this transaction; with neither, the account has no bank contact.
  if (!bank_contact && !account.bank.empty()) {
    auto organization = find_or_create_organization(db, account.bank);
    if (!organization) return std::unexpected(std::move(organization.error()));
    bank_contact = *organization;
  }
  // The record is built anew on each save, so a member that isn't listed here is lost the next
  // time the account is saved. "holder_contact" and "password_entry" repeat the first id of their
  // lists: holders 7 and 3 give 7, and an empty list gives null.
  Json record{{"nickname", account.nickname},
              {"bank", account.bank},
              {"kind", account.kind},
              {"holder", account.holder},
              {"routing", account.routing},
              {"number", account.number ? *account.number : stored_number},
              {"swift", account.swift},
              {"iban", account.iban},
              {"registration", account.registration},
              {"limit", account.limit},
              {"balance", account.balance},
              {"balance_date", account.balance_date},
              {"statement_day", optional_number(account.statement_day)},
              {"due_day", optional_number(account.due_day)},
              {"due_remind", optional_number(account.due_remind)},
              {"phone", account.phone},
              {"url", account.url},
              {"status", account.closed ? "closed" : "open"},
              {"notes", account.notes},
              {"tags", account.tags},
              {"holders", holders_json(holders)},
              {"holder_contact", holders.empty() ? Json(nullptr) : Json(holders.front().contact)},
              {"bank_contact", optional_number(bank_contact)},
              {"logins", logins},
              {"password_entry", logins.empty() ? Json(nullptr) : Json(logins.front())}};
  // The record has its own copy by now. The number in `account` is wiped by the caller.
  wipe_text(stored_number);
  const Sealed sealed = seal_record(key, RecordKind::bank_account, id, record);
  wipe_account_secrets(record);
  // In an UPDATE the right-hand sides see the old row, so `due_day IS ?4` compares the stored day
  // with the new one, and IS lets null equal null. The reminder mark survives only when both the
  // day and the lead are unchanged: 15 saved again as 15 keeps it, 15 changed to 20 sets it to
  // null, as the CASE has no ELSE.
  auto st = Statement::prepare(
      db,
      "UPDATE bank SET due_reminded = CASE WHEN due_day IS ?4 AND due_remind IS ?5 THEN due_reminded END,\n"
      // A new account is one moment: its row, made just above, keeps the time it was made.
      "payload = ?1, nonce = ?2, closed = ?6, due_day = ?4, due_remind = ?5,\n"
      "updated = CASE WHEN ?7 THEN created ELSE " JIX_NOW " END\nWHERE id = ?3");
  if (!st) return std::unexpected(std::move(st.error()));
  JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
  JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
  JIX_TRY(st->bind_int(3, id));
  JIX_TRY(st->bind_optional_int(4, account.due_day));
  JIX_TRY(st->bind_optional_int(5, account.due_remind));
  JIX_TRY(st->bind_int(6, account.closed ? 1 : 0));
  // 1 for a new account, which makes `updated` equal `created`; 0 for a change, which sets the
  // present time.
  JIX_TRY(st->bind_int(7, account.id ? 0 : 1));
  JIX_TRY(st->run());
  // Works in one direction: saving the account as open again leaves its cards closed.
  if (account.closed) JIX_TRY(close_account_cards(db, key, id));
  JIX_TRY(audit_bank_account(db, account.id ? "bank account changed" : "bank account added", id));
  JIX_TRY(tx->commit());
  return std::optional<std::int64_t>(id);
}

// The account and its cards move together, tied by an equal trash time. Answers false when there
// is no such row or it already is where it should go.
DbResult<bool> trash_or_restore_bank_account(const Database& db, const DataKey& key, std::int64_t id, bool to_trash) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Read before the UPDATE, because restoring clears the very time the cards have to be compared
  // with.
  auto before = account_trash_time(db, id);
  if (!before) return std::unexpected(std::move(before.error()));
  auto changed =
      execute_with(db,
                   to_trash ? "UPDATE bank SET deleted_at = " JIX_NOW " WHERE id = ?1 AND deleted_at IS NULL"
                            : "UPDATE bank SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                   {id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Nothing was changed, so the cards aren't looked at and no audit row is written.
  if (*changed == 0) {
    JIX_TRY(tx->commit());
    return false;
  }
  // The time is made inside SQL, so it is read back to give the cards exactly the same text. After
  // a restore it is empty and isn't used.
  auto after = account_trash_time(db, id);
  if (!after) return std::unexpected(std::move(after.error()));
  const std::string trashed_at = after->value_or("");
  auto cards = linked_card_rows(db, key, id);
  if (!cards) return std::unexpected(std::move(cards.error()));
  for (LinkedCard& card : *cards) {
    // Only the id and the trash time are needed below, so the open card data goes at once.
    wipe_card_secrets(card.record);
    // A card already in the trash keeps its own time. Say a card was trashed at 10:00 and the
    // account at 11:00: the card stays at 10:00, and restoring the account brings back the cards
    // marked 11:00 but not that one.
    if (to_trash && !card.deleted_at) {
      JIX_TRY(execute_with(db, "UPDATE card SET deleted_at = ?2 WHERE id = ?1", {card.id, trashed_at}));
    } else if (!to_trash && card.deleted_at && *before && *card.deleted_at == **before) {
      JIX_TRY(execute_with(db, "UPDATE card SET deleted_at = NULL WHERE id = ?1", {card.id}));
    }
  }
  JIX_TRY(audit_bank_account(db, to_trash ? "bank account trashed" : "bank account restored", id));
  JIX_TRY(tx->commit());
  return true;
}

// Removes the account for good, and with it each linked card that can be opened, whether the card
// itself is in the trash or live.
DbResult<bool> purge_bank_account(const Database& db, const DataKey& key, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto cards = linked_card_rows(db, key, id);
  if (!cards) return std::unexpected(std::move(cards.error()));
  for (LinkedCard& card : *cards) wipe_card_secrets(card.record);
  // The condition on the trash time is the guard: a live account matches no row, and the function
  // leaves before a card is deleted.
  auto removed = execute_with(db, "DELETE FROM bank WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed == 0) {
    JIX_TRY(tx->commit());
    return false;
  }
  for (const LinkedCard& card : *cards) {
    JIX_TRY(execute_with(db, "DELETE FROM card WHERE id = ?1", {card.id}));
    // Raised for each card too, so that next_id doesn't hand a deleted card's id to a new one.
    JIX_TRY(raise_id_mark(db, IdTable::card, card.id));
  }
  // A database from before the mark learns it here, so the purged ids stay used.
  JIX_TRY(raise_id_mark(db, IdTable::bank, id));
  JIX_TRY(audit_bank_account(db, "bank account deleted", id));
  JIX_TRY(tx->commit());
  return true;
}

// Answers false when the account is missing or in the trash, or when a contact to be added isn't
// live.
DbResult<bool> set_account_holder(const Database& db, const DataKey& key, std::int64_t id, std::int64_t contact,
                                  const std::optional<std::string>& role, bool on) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto view = live_account(db, key, id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return false;
  Json record = std::move(**view);
  std::vector<AccountHolder> holders = account_holders(record);
  auto first = std::find_if(holders.begin(), holders.end(), [&](const AccountHolder& h) { return h.contact == contact; });
  // Someone who already is a holder keeps the place in the list, and the contact isn't checked
  // again. Without a role the holders stay as they were, yet the record is still stored and the
  // audit row written.
  if (on && first != holders.end()) {
    if (role) first->role = *role;
  } else if (on) {
    // Selects a constant just to see whether a row exists; an empty answer means the contact is
    // missing or in the trash.
    auto live = read_integers(db, "SELECT 1 FROM contact WHERE id = ?1 AND deleted_at IS NULL", {contact});
    if (!live) return std::unexpected(std::move(live.error()));
    if (live->empty()) {
      wipe_account_secrets(record);
      return false;
    }
    // Added at the end, so the first holder stays first unless the list was empty.
    holders.push_back(AccountHolder{contact, role.value_or("owner")});
  } else {
    // Taking off a contact who isn't a holder removes nothing and still counts as done.
    std::erase_if(holders, [&](const AccountHolder& h) { return h.contact == contact; });
  }
  record["holders"] = holders_json(holders);
  // Kept equal to the first holder, as save_bank_account does: with holders 7 and 3, taking off 7
  // makes it 3, and taking off 3 as well makes it null.
  record["holder_contact"] = holders.empty() ? Json(nullptr) : Json(holders.front().contact);
  JIX_TRY(store_bank_payload(db, key, id, std::move(record), true));
  JIX_TRY(audit_bank_account(db, on ? "holder set on a bank account" : "holder taken off a bank account", id));
  JIX_TRY(tx->commit());
  return true;
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_NOW
