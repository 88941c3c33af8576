// The three reshaping steps and the question whether any is needed.
#include "jix-worker/src/cards/reshaping.hpp"

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {
namespace {

using qv::Json;

// A macro rather than a constant, because adjacent string literals join at compile time and the
// SQL texts below are pasted together around it. The time it gives is UTC with a trailing Z.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

// read_sealed_row takes id, payload and nonce from each row, and card_rows_without_account reads
// the last two columns by number (3 and 4), so the column order must stay. There is no filter on
// deleted_at: a trashed card is walked too, and its deletion time goes along to the account made
// for it.
constexpr std::string_view kCardRows =
    "SELECT id, payload, nonce, due_reminded, deleted_at FROM card ORDER BY id";
// A trashed account is left in its older shape by every walk here, so it neither triggers a
// reshaping nor is changed by one.
constexpr std::string_view kLiveAccountRows =
    "SELECT id, payload, nonce FROM bank WHERE deleted_at IS NULL ORDER BY id";

// Walks the rows of `sql` that open with `open`; visit(const Statement&, id, Json&&) gives
// DbResult<bool>, true to stop the walk.
template <class Open, class Visit>
DbResult<void> each_opened(const Database& db, std::string_view sql, Open&& open, Visit&& visit) {
  // The statement stays open while visit runs between two steps, so the visitors in this file only
  // read and collect. The writes come later, from the finished list, and can't disturb the walk.
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    auto sealed = read_sealed_row(*st);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto payload = open(sealed->id, sealed->payload, sealed->nonce);
    // A payload that doesn't open is passed over and the walk goes on, while a failed step or
    // column read ends it with the error. One unreadable row therefore can't keep the others from
    // being reshaped.
    if (!payload) continue;
    auto stop = visit(static_cast<const Statement&>(*st), sealed->id, std::move(*payload));
    if (!stop) return std::unexpected(std::move(stop.error()));
    if (*stop) return {};
  }
}

// The readable cards without an account; with `first_only` the walk ends at the first.
DbResult<std::vector<CardWithoutAccount>> card_rows_without_account(const Database& db, const DataKey& key,
                                                                    bool first_only) {
  std::vector<CardWithoutAccount> cards;
  SealOpener opener(key);
  JIX_TRY(each_opened(
      db, kCardRows,
      [&](std::int64_t id, std::string_view p, std::string_view n) { return open_card(opener, id, p, n); },
      [&](const Statement& st, std::int64_t id, Json&& payload) -> DbResult<bool> {
        // A missing, null or non-number member counts as no account. A card that has one is of no
        // further use here, so its opened secrets are wiped before the payload is dropped.
        if (whole_number_member(payload, "bank_account")) {
          wipe_card_secrets(payload);
          return false;
        }
        auto reminded = st.read_optional_text(3);
        if (!reminded) return std::unexpected(std::move(reminded.error()));
        auto deleted = st.read_optional_text(4);
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // The payload goes out with its secrets still readable. Whoever takes the list has to wipe
        // them or hand the payload to store_card_linked, which does.
        cards.push_back(
            CardWithoutAccount{std::move(payload), id, std::move(*reminded), std::move(*deleted)});
        // With first_only the first card pushed ends the walk, so the list then holds one card at
        // most.
        return first_only;
      }));
  return cards;
}

// An account with an empty bank name is left alone, since there is no name to find an organization
// by. Once the linking step has stored a "bank_contact" this turns false, which is why a second
// run doesn't pick the same account up again.
bool lacks_organization(const Json& payload) {
  return !member_text(payload, "bank").empty() && !whole_number_member(payload, "bank_contact");
}

// The contact whose points the account's phone or web address would move to; none when there is
// nothing to move.
std::optional<std::int64_t> details_contact(const Json& payload) {
  auto contact = whole_number_member(payload, "bank_contact");
  if (!contact) return std::nullopt;
  if (member_text(payload, "phone").empty() && member_text(payload, "url").empty()) return std::nullopt;
  return contact;
}

// The id comes out of a sealed payload, where no foreign key can watch over it, so the contact may
// have been trashed or removed since. Both cases give false.
DbResult<bool> contact_is_live(const Database& db, std::int64_t contact) {
  auto st = prepare_with(db, "SELECT 1 FROM contact WHERE id = ?1 AND deleted_at IS NULL", {contact});
  if (!st) return std::unexpected(std::move(st.error()));
  return st->step();
}

// The live readable accounts that `keep(payload)` gives a contact id (or 0) for, in id order.
template <class Keep>
DbResult<std::vector<AccountToReshape>> live_accounts(const Database& db, const DataKey& key, Keep&& keep) {
  std::vector<AccountToReshape> accounts;
  SealOpener opener(key);
  JIX_TRY(each_opened(
      db, kLiveAccountRows,
      [&](std::int64_t id, std::string_view p, std::string_view n) {
        return open_bank_account(opener, id, p, n);
      },
      [&](const Statement&, std::int64_t id, Json&& payload) -> DbResult<bool> {
        auto kept = keep(payload);
        if (!kept) return std::unexpected(std::move(kept.error()));
        // This tests whether keep gave a value, not whether the id is nonzero:
        // accounts_without_organization gives 0 for an account it wants, and that account is kept.
        // An account without a value is wiped instead.
        if (*kept) {
          accounts.push_back(AccountToReshape{std::move(payload), id, **kept});
        } else {
          wipe_account_secrets(payload);
        }
        return false;
      }));
  return accounts;
}

DbResult<void> add_audit(const Database& db, std::string_view action, std::int64_t count,
                         std::string_view noun) {
  // A step that found nothing leaves no audit row, so repeated runs don't fill the table.
  // Otherwise the detail is the count and the noun, such as "3 cards".
  if (count == 0) return {};
  JIX_TRY(execute_with(db, "INSERT INTO audit (at, action, detail) VALUES (" JIX_NOW ", ?1, ?2)",
                       {action, std::to_string(count) + " " + std::string(noun)}));
  return {};
}

// The new point goes after the contact's others, counted over all kinds together. With no points
// yet the subquery gives -1 + 1 = 0; with a highest position of 4 it gives 5.
DbResult<void> add_contact_point(const Database& db, std::int64_t contact, std::string_view kind,
                                 std::string_view label, std::string_view value) {
  JIX_TRY(execute_with(
      db,
      "INSERT INTO contact_point (contact_id, kind, label, value, position) VALUES (?1, ?2, ?3, ?4, "
      "(SELECT coalesce(max(position), -1) + 1 FROM contact_point WHERE contact_id = ?1))",
      {contact, kind, label, value}));
  return {};
}

DbResult<std::vector<std::string>> contact_point_values(const Database& db, std::int64_t contact,
                                                        std::string_view kind) {
  return read_texts(db, "SELECT value FROM contact_point WHERE contact_id = ?1 AND kind = ?2",
                    {contact, kind});
}

Json text_or_empty(const Json& payload, std::string_view member) {
  return std::string(member_text(payload, member));
}

// Returning by value copies the member, so the new record doesn't refer into the card's payload,
// which is later moved away and wiped.
Json copy_or_null(const Json& payload, std::string_view member) {
  return member_or_null(payload, member);
}

// The account a card without one gets, and its plain columns.
struct AccountForCard {
  // The record is sealed before it is stored, so SQL can't look into it; the fields below repeat
  // what has to be readable as plain columns. The due day and reminder stand in both places and
  // must agree, while due_reminded lives only in its column.
  Json record;
  bool closed = false;
  std::optional<std::int64_t> due_day;
  std::optional<std::int64_t> due_remind;
  std::optional<std::string> due_reminded;
};

AccountForCard account_for_card(const CardWithoutAccount& card) {
  const Json& c = card.payload;
  // Anything but "debit" is treated as a credit card, a missing kind included. In the same way
  // anything but "closed" makes an open account.
  const bool credit = member_text(c, "kind") != "debit";
  const bool closed = member_text(c, "status") == "closed";
  AccountForCard a;
  a.closed = closed;
  if (credit) {
    a.due_day = whole_number_member(c, "due_day");
    // A reminder has no meaning without a day to count from, so it is taken over only with a due
    // day. A card with a due_remind of 3 but no due_day gives an account with neither.
    if (a.due_day) a.due_remind = whole_number_member(c, "due_remind");
    a.due_reminded = card.due_reminded;
  }
  // For a debit card the credit members are written empty instead of being left out, so the record
  // has the same set of members for both kinds.
  const auto credit_text = [&](std::string_view member) {
    return credit ? text_or_empty(c, member) : Json("");
  };
  const auto number_or_null = [](const std::optional<std::int64_t>& v) {
    return v ? Json(*v) : Json(nullptr);
  };
  // The card's "issuer" becomes "bank" and "issuer_contact" becomes "bank_contact", the members
  // the two later steps look at. A live card with an issuer name but no issuer contact therefore
  // gives an account that the linking step selects next. Phone and web address are copied, and the
  // card keeps its own.
  a.record = Json{{"nickname", text_or_empty(c, "nickname")},
                  {"bank", text_or_empty(c, "issuer")},
                  {"kind", credit ? "credit_card" : "other"},
                  {"holder", text_or_empty(c, "holder")},
                  {"routing", ""},
                  {"number", ""},
                  {"swift", ""},
                  {"iban", ""},
                  {"registration", ""},
                  {"limit", credit_text("limit")},
                  {"balance", credit_text("balance")},
                  {"balance_date", credit_text("balance_date")},
                  {"statement_day", credit ? copy_or_null(c, "statement_day") : Json(nullptr)},
                  {"due_day", number_or_null(a.due_day)},
                  {"due_remind", number_or_null(a.due_remind)},
                  {"phone", text_or_empty(c, "phone")},
                  {"url", text_or_empty(c, "url")},
                  {"status", closed ? "closed" : "open"},
                  {"notes", ""},
                  {"tags", copy_or_null(c, "tags")},
                  {"holder_contact", copy_or_null(c, "holder_contact")},
                  {"bank_contact", copy_or_null(c, "issuer_contact")},
                  {"password_entry", nullptr}};
  return a;
}

DbResult<std::int64_t> insert_account_for_card(const Database& db, const DataKey& key,
                                               const AccountForCard& account,
                                               const std::optional<std::string>& deleted_at) {
  // The id has to be known before the record can be sealed, because seal_record takes it. The row
  // is therefore first inserted with empty blobs and filled by the update below; the step's
  // savepoint keeps a half-made row from remaining if something between the two fails.
  auto id = next_id(db, IdTable::bank);
  if (!id) return std::unexpected(std::move(id.error()));
  JIX_TRY(
      execute_with(db,
                   "INSERT INTO bank (id, payload, nonce, created, updated) VALUES (?1, x'', x'', " JIX_NOW
                   ", " JIX_NOW ")",
                   {*id}));
  const Sealed sealed = seal_record(key, RecordKind::bank_account, *id, account.record);
  // The account of a trashed card gets the card's own deletion time, so it starts out in the trash
  // and isn't selected by the steps that follow.
  auto st = prepare_with(
      db,
      "UPDATE bank SET payload = ?1, nonce = ?2, closed = ?3, due_day = ?4, due_remind = ?5, "
      "due_reminded = ?6, deleted_at = ?7 WHERE id = ?8",
      {nullptr, nullptr, std::int64_t{account.closed ? 1 : 0}, account.due_day, account.due_remind,
       account.due_reminded ? SqlParam(*account.due_reminded) : SqlParam(nullptr),
       deleted_at ? SqlParam(*deleted_at) : SqlParam(nullptr), *id});
  if (!st) return std::unexpected(std::move(st.error()));
  // The first two parameters were given as null only to hold their places. They are bound here as
  // blobs, and without these two calls the row would be stored with no payload and no nonce.
  JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
  JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
  JIX_TRY(st->run());
  return *id;
}

// Ties the card to its account and takes the reminder off the card, both in the sealed record and
// in the plain columns. Clearing only one of them would leave the two disagreeing. The due day
// itself stays on the card.
DbResult<void> store_card_linked(const Database& db, const DataKey& key, std::int64_t id, Json record,
                                 std::int64_t account) {
  record["bank_account"] = account;
  record["due_remind"] = nullptr;
  const Sealed sealed = seal_record(key, RecordKind::card, id, record);
  // The readable copy is wiped as soon as it is sealed and before the first database call, so no
  // early return below can leave it behind.
  wipe_card_secrets(record);
  auto st = prepare_with(
      db, "UPDATE card SET payload = ?1, nonce = ?2, due_remind = NULL, due_reminded = NULL WHERE id = ?3",
      {nullptr, nullptr, id});
  if (!st) return std::unexpected(std::move(st.error()));
  JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
  JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
  JIX_TRY(st->run());
  return {};
}

// Runs `body` (giving its count) in a savepoint of its own.
template <class Body>
DbResult<std::int64_t> in_savepoint(const Database& db, Body&& body) {
  // A body that fails returns before the commit, and the uncommitted savepoint takes its writes
  // with it. That holds inside an outer transaction as well, as reshape_bank_accounts uses it.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto count = body();
  if (!count) return count;
  JIX_TRY(tx->commit());
  return count;
}

// Adds the account's phone and web address to its contact unless the contact has them already;
// the contact counts as changed either way.
DbResult<void> move_details(const Database& db, const AccountToReshape& account) {
  const std::int64_t contact = account.contact;
  const std::string phone = reshaped_phone(member_text(account.payload, "phone"));
  const std::string web(trim_white(member_text(account.payload, "url")));
  if (!phone.empty()) {
    auto phones = contact_point_values(db, contact, "phone");
    if (!phones) return std::unexpected(std::move(phones.error()));
    // The keys are compared, not the written forms: "+1 800 555 0199" and "(800) 555-0199" both
    // give 8005550199 and count as one number.
    const std::string wanted = phone_key(phone);
    bool known = false;
    for (const std::string& value : *phones) {
      const std::string k = phone_key(value);
      // A text without digits has an empty key. Without the first test two such texts would count
      // as the same number, whatever they say.
      if (!k.empty() && k == wanted) known = true;
    }
    if (!known) {
      // The list was read before anything is added, so "Main" goes only to the first phone number
      // of a contact that had none. A credit card's number gets its own label even then, and a
      // further number of another account gets an empty one.
      const std::string_view label = member_text(account.payload, "kind") == "credit_card"
                                         ? "Lost or stolen card"
                                     : phones->empty() ? "Main"
                                                       : "";
      JIX_TRY(add_contact_point(db, contact, "phone", label, phone));
    }
  }
  if (!web.empty()) {
    auto urls = contact_point_values(db, contact, "url");
    if (!urls) return std::unexpected(std::move(urls.error()));
    // The key serves only for comparing; what is stored is the trimmed address as it was written,
    // with its own case and trailing slash.
    const std::string wanted = web_address_key(web);
    bool known = false;
    for (const std::string& value : *urls) known = known || web_address_key(value) == wanted;
    if (!known) JIX_TRY(add_contact_point(db, contact, "url", "", web));
  }
  JIX_TRY(execute_with(db, "UPDATE contact SET updated = " JIX_NOW " WHERE id = ?1", {contact}));
  return {};
}

// One step: a savepoint holding each record `list` gives handled, and the audit row when there
// was one; the number handled.
template <class List, class Handle>
DbResult<std::int64_t> run_step(const Database& db, List&& list, Handle&& handle, std::string_view action,
                                std::string_view noun) {
  return in_savepoint(db, [&]() -> DbResult<std::int64_t> {
    // The list is complete before the first record is handled, and it is read inside the
    // savepoint, so it includes what an earlier step has just written. If one record fails, those
    // handled before it are undone too, and no audit row claims them.
    auto items = list();
    if (!items) return std::unexpected(std::move(items.error()));
    std::int64_t count = 0;
    for (auto& item : *items) {
      JIX_TRY(handle(item));
      ++count;
    }
    JIX_TRY(add_audit(db, action, count, noun));
    return count;
  });
}

}  // namespace

// Gives the complete list, secrets readable, so the caller takes over the wiping.
DbResult<std::vector<CardWithoutAccount>> cards_without_account(const Database& db, const DataKey& key) {
  return card_rows_without_account(db, key, false);
}

DbResult<std::vector<AccountToReshape>> accounts_without_organization(const Database& db,
                                                                      const DataKey& key) {
  return live_accounts(db, key, [](const Json& payload) -> DbResult<std::optional<std::int64_t>> {
    return lacks_organization(payload) ? std::optional<std::int64_t>(0) : std::nullopt;
  });
}

DbResult<std::vector<AccountToReshape>> accounts_with_contact_details(const Database& db,
                                                                      const DataKey& key) {
  return live_accounts(db, key, [&](const Json& payload) -> DbResult<std::optional<std::int64_t>> {
    auto contact = details_contact(payload);
    if (!contact) return std::nullopt;
    auto live = contact_is_live(db, *contact);
    if (!live) return std::unexpected(std::move(live.error()));
    // When the contact is trashed or gone, the phone and web address stay on the account, since
    // there is no live contact to hold them.
    return *live ? contact : std::nullopt;
  });
}

DbResult<bool> records_need_reshaping(const Database& db, const DataKey& key) {
  auto cards = card_rows_without_account(db, key, true);
  if (!cards) return std::unexpected(std::move(cards.error()));
  const bool card_found = !cards->empty();
  // Only whether a card was found matters here, so the payload is wiped before the answer is
  // returned.
  for (auto& card : *cards) wipe_card_secrets(card.payload);
  if (card_found) return true;
  // One walk over the accounts answers both of their lists: an account without its organization
  // ends it; the contacts of the others are asked about only when none was found.
  bool unlinked = false;
  std::vector<std::int64_t> contacts;
  SealOpener opener(key);
  JIX_TRY(each_opened(
      db, kLiveAccountRows,
      [&](std::int64_t id, std::string_view p, std::string_view n) {
        return open_bank_account(opener, id, p, n);
      },
      [&](const Statement&, std::int64_t, Json&& payload) -> DbResult<bool> {
        // The flag is written anew for each account, but the walk stops as soon as it turns true.
        // After the walk it therefore says whether any account lacked its organization.
        unlinked = lacks_organization(payload);
        if (!unlinked) {
          if (auto contact = details_contact(payload)) contacts.push_back(*contact);
        }
        // Both questions are answered by now and the contact's id has been copied out, so nothing
        // needs the readable payload any longer.
        wipe_account_secrets(payload);
        return unlinked;
      }));
  if (unlinked) return true;
  // Several accounts may name the same contact, which then is asked about more than once; the
  // first live one settles the answer.
  for (std::int64_t contact : contacts) {
    auto live = contact_is_live(db, contact);
    if (!live) return std::unexpected(std::move(live.error()));
    if (*live) return true;
  }
  return false;
}

DbResult<std::int64_t> move_card_reminders_to_accounts(const Database& db, const DataKey& key) {
  return run_step(
      db, [&] { return cards_without_account(db, key); },
      [&](CardWithoutAccount& card) -> DbResult<void> {
        AccountForCard account = account_for_card(card);
        // The account comes first because the card has to store its id. If linking the card fails,
        // the step's savepoint takes the new account back as well.
        auto id = insert_account_for_card(db, key, account, card.deleted_at);
        // Wiped before the result is looked at, so the record is gone from memory on the failure
        // path too.
        wipe_account_secrets(account.record);
        if (!id) return std::unexpected(std::move(id.error()));
        return store_card_linked(db, key, card.id, std::move(card.payload), *id);
      },
      "cards moved into accounts", "cards");
}

DbResult<std::int64_t> link_accounts_to_organizations(const Database& db, const DataKey& key) {
  return run_step(
      db, [&] { return accounts_without_organization(db, key); },
      [&](AccountToReshape& account) -> DbResult<void> {
        auto organization = find_or_create_organization(db, member_text(account.payload, "bank"));
        if (!organization) return std::unexpected(std::move(organization.error()));
        // With this link the account can qualify for the next step: that step reads its list
        // afresh and finds the contact here.
        account.payload["bank_contact"] = *organization;
        return store_bank_payload(db, key, account.id, std::move(account.payload), false);
      },
      "accounts linked to their organizations", "accounts");
}

DbResult<std::int64_t> move_account_details_to_contacts(const Database& db, const DataKey& key) {
  return run_step(
      db, [&] { return accounts_with_contact_details(db, key); },
      [&](AccountToReshape& account) -> DbResult<void> {
        // The details are read from the payload, so they must reach the contact before the two
        // members are emptied. The emptied members then keep the account out of the next run's
        // list.
        JIX_TRY(move_details(db, account));
        account.payload["phone"] = "";
        account.payload["url"] = "";
        return store_bank_payload(db, key, account.id, std::move(account.payload), false);
      },
      "account phone numbers and web addresses moved to Contacts", "accounts");
}

DbResult<std::int64_t> reshape_bank_accounts(const Database& db, const DataKey& key) {
  // One transaction, so a failure anywhere (a drive gone among them) leaves none of the three
  // steps behind and the next run does them all again.
  return in_savepoint(db, [&]() -> DbResult<std::int64_t> {
    std::int64_t total = 0;
    // The order matters: the first step makes accounts that may lack an organization, the second
    // links them, and the third needs that link. The total counts handlings, not distinct records:
    // a live card with an issuer name, a phone number and no issuer contact can count once in each
    // step, 3 in all.
    for (auto* step : {move_card_reminders_to_accounts, link_accounts_to_organizations,
                       move_account_details_to_contacts}) {
      auto count = step(db, key);
      if (!count) return count;
      total += *count;
    }
    return total;
  });
}

std::string phone_key(std::string_view phone) {
  std::string digits = digits_only(phone);
  // Dropping from the front removes a country code: "1 800 555 0199" has 11 digits, loses the
  // first and gives 8005550199. A shorter number such as "555-0199" stays 5550199 and doesn't
  // match the full one.
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

std::string reshaped_phone(std::string_view phone) {
  const std::string_view text = trim_white(phone);
  for (char c : text) {
    // One other character, such as the letters in "800-555-0199 ext 4", means the text says more
    // than a number, and rewriting it from its digits would lose that.
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.')) {
      return std::string(text);
    }
  }
  // A number from elsewhere can have ten digits too: "+49 30 123456" would come out as "(493)
  // 012-3456" without this test.
  if (text.starts_with('+') && !text.starts_with("+1")) return std::string(text);
  std::string digits = digits_only(text);
  // "1-800-555-0199" has 11 digits and loses its leading 1, then is written "(800) 555-0199". Any
  // count other than ten after this, such as a seven-digit local number, comes back as typed.
  if (digits.size() == 11 && digits.front() == '1') digits.erase(0, 1);
  if (digits.size() != 10) return std::string(text);
  std::string shown = "(";
  // Takes digits 0 to 2, 3 to 5 and the rest; the length test above makes the rest exactly four.
  shown.append(digits, 0, 3).append(") ").append(digits, 3, 3).append("-").append(digits, 6);
  return shown;
}

std::string web_address_key(std::string_view url) {
  std::string_view text = trim_white(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  // The whole address is lower-cased, the path included, so two addresses that differ only in the
  // case of their path count as the same.
  return lower_text(text);
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_NOW
