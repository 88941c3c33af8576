// Payment cards and the bank-account bodies that need no vault entry. Cards are sealed records in
// `card` with a few plain columns beside them (closed, due day, expiry and their reminders); an
// account's trash, restore, purge and closing carry over to the cards that name it. Here: the
// card record and its readers, the checks of the "card" and "account" arguments, saving both,
// the card list and its rows, the card summaries an account shows, the account bodies that
// move, purge or re-hold an account, and the eight card functions.
//
// Every body runs on the connection it is handed (the memory copy, or the drive's file inside a
// change), with the data key of the open secure area where records are opened or sealed. The
// changing bodies each run in one transaction (a savepoint inside the caller's) that also holds
// their audit row.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// ---- amounts and character filters shared by both checks ----

// Drops every " " and "-".
std::string strip_spaces_and_hyphens(std::string_view text);
// Drops every " ", "$" and ",".
std::string strip_money_punctuation(std::string_view text);
// "$1,234.5" → "1234.50", "-0.5" → "-0.50", "" → ""; none for anything that isn't an amount of
// up to 12 whole digits and 2 decimals.
std::optional<std::string> normalize_amount(std::string_view text);

// ---- the card record ----

inline constexpr std::string_view kUnreadableCard = "this card can't be read with the key in use";

// The card's payload, or none when the row's seal doesn't open as a JSON object.
std::optional<qv::Json> open_card(const DataKey& key, std::int64_t id, std::string_view payload,
                                  std::string_view nonce);
// The same with the cipher context of a walk over many rows.
std::optional<qv::Json> open_card(SealOpener& opener, std::int64_t id, std::string_view payload,
                                  std::string_view nonce);
// The nickname when it is a non-empty text, else the issuer and network texts, the empty ones
// left out, joined with a blank.
std::string card_label(const qv::Json& payload);
// The same of the three texts.
std::string card_label_of(std::string_view nickname, std::string_view issuer, std::string_view network);
// The last four bytes of the number (all of it when shorter); empty when there is none or the
// cut would fall inside a character.
std::string card_last_four(const qv::Json& payload);
// "debit" only for the exact text "debit", else "credit".
std::string_view card_kind(const qv::Json& payload);
// A stored expiry "YYYY-MM" shown as "MM/YY": only a text of exactly 7 ASCII bytes; anything
// else gives "".
std::string card_expiry_shown(std::string_view expires);
// True for an expiry "YYYY-MM" with a year from 2000 to 2099 and a month from 1 to 12.
bool parse_card_expiry(std::string_view text);
// The text elements of the record's "tags" list joined with ", ".
std::string card_tags_text(const qv::Json& payload);
// Overwrites the record's number, CVC and PIN with zeros, when done with it.
void wipe_card_secrets(qv::Json& record);
// The opened record with "id", "created", "updated" and "deleted_at"; none when no row has the
// id (trashed cards are found). A record that doesn't open is the error kUnreadableCard.
DbResult<std::optional<qv::Json>> card_view(const Database& db, const DataKey& key, std::int64_t id);

// ---- the checked arguments ----

// The checked "card" object of cards.save and of the import.
struct CardInput {
  std::optional<std::int64_t> id;  // none: a new card
  std::string nickname;
  std::string issuer;
  std::string expires;       // "" or "YYYY-MM"
  std::string balance_date;  // "" or "YYYY-MM-DD"
  bool is_debit = false;
  std::optional<std::int64_t> bank_account;
  std::optional<std::int64_t> due_day;
  std::optional<std::int64_t> due_remind;
  std::optional<std::int64_t> expiry_remind;
  std::string network;
  std::string holder;
  std::optional<std::string> number;  // none: the stored one stays
  std::optional<std::string> cvc;
  std::optional<std::string> pin;
  std::string limit;
  std::string balance;
  std::optional<std::int64_t> statement_day;
  std::string phone;
  std::string url;
  bool is_closed = false;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<std::int64_t> holder_contact;
  std::optional<std::int64_t> issuer_contact;

  void wipe_secrets();
};

// The checked "account" object of bank.save and of the import.
struct AccountArguments {
  std::optional<std::int64_t> id;  // none: a new account
  std::string nickname;
  std::string bank;
  std::string kind = "checking";
  std::optional<std::string> number;  // none: the stored one stays
  std::string balance_date;
  std::optional<std::int64_t> due_remind;
  std::optional<std::int64_t> due_day;
  std::optional<std::vector<std::int64_t>> logins;   // none: the stored ones stay
  std::optional<std::vector<AccountHolder>> holders;  // none: the stored ones stay
  std::string holder;
  std::string routing;
  std::string swift;
  std::string iban;
  std::string registration;
  std::string limit;
  std::string balance;
  std::optional<std::int64_t> statement_day;
  std::string phone;
  std::string url;
  bool closed = false;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<std::int64_t> bank_contact;

  void wipe_secrets();
};

// The checks in their fixed order; the first failing one is the "bad_argument" answer. Neither
// reads a database.
std::expected<CardInput, qv::worker::FunctionError> card_arguments(const qv::Json& value);
std::expected<AccountArguments, qv::worker::FunctionError> account_arguments(const qv::Json& value);

// ---- saving ----

// The id written, or none when `id` names no live card (nothing written then).
DbResult<std::optional<std::int64_t>> save_card(const Database& db, const DataKey& key, const CardInput& card);
// The id written, or none when `id` names no live account (nothing written then). Closing an
// account closes its cards.
DbResult<std::optional<std::int64_t>> save_bank_account(const Database& db, const DataKey& key,
                                                        const AccountArguments& account);
// The audit row "card {id}" with `action`, on the caller's connection.
DbResult<void> audit_card(const Database& db, std::string_view action, std::int64_t id);

// ---- cards ----

// {"rows": …} of the live cards, or of the trash: by label lower-cased, then id. A card that
// doesn't open is a damaged row (and a log line).
DbResult<qv::Json> list_cards(const Database& db, const DataKey& key, bool deleted);
// {"rows": …} of the two lists: item(const Statement&) (DbResult<Json>) of every row of `sql`
// run with ?1 the trash flag, by "label" lower-cased, then id.
DbResult<qv::Json> list_rows(const Database& db, std::string_view sql, bool deleted,
                             const std::function<DbResult<qv::Json>(const Statement&)>& item);
// One row of "SELECT id, payload, nonce, updated FROM card …", opened with the list's cipher
// context.
DbResult<qv::Json> card_list_item(const Statement& st, SealOpener& opener);
// The cards.get answer; none when no row has the id.
DbResult<std::optional<qv::Json>> card_details(const Database& db, const DataKey& key, std::int64_t id);
// {"cards": …}: the live readable cards naming the contact as holder or issuer.
DbResult<qv::Json> cards_for_contact(const Database& db, const DataKey& key, std::int64_t contact);
// True when exactly one row changed.
DbResult<bool> trash_or_restore_card(const Database& db, std::int64_t id, bool to_trash);
// True when a card in the trash was removed.
DbResult<bool> purge_card(const Database& db, std::int64_t id);

// The summaries {"closed","expires","id","kind","label","last4"} of the live readable cards,
// by the account id they name, each list by label ignoring case.
using CardSummaries = std::unordered_map<std::int64_t, std::vector<qv::Json>>;
DbResult<CardSummaries> card_summaries_by_account(const Database& db, const DataKey& key);
// One account's list of them (empty when it has none).
DbResult<qv::Json> account_card_summaries(const Database& db, const DataKey& key, std::int64_t account);

// ---- every live record, for the export ----

// The views of every live card (without "id" and "deleted_at"), or account (without
// "deleted_at"), by label lower-cased, stably; one that doesn't open ends the list with its read
// error.
DbResult<qv::Json> all_cards(const Database& db, const DataKey& key);
DbResult<qv::Json> all_bank_accounts(const Database& db, const DataKey& key);

// ---- account bodies that follow the cards ----

// A card that names an account: its opened record, id and trash time.
struct LinkedCard {
  qv::Json record;
  std::int64_t id = 0;
  std::optional<std::string> deleted_at;
};
// The readable cards (trashed ones too) naming the account, in id order.
DbResult<std::vector<LinkedCard>> linked_card_rows(const Database& db, const DataKey& key, std::int64_t account);
// Marks every linked card that isn't closed yet closed, its `updated` left alone.
DbResult<void> close_account_cards(const Database& db, const DataKey& key, std::int64_t account);
// True when the account row changed; its cards follow it into the trash or out of it.
DbResult<bool> trash_or_restore_bank_account(const Database& db, const DataKey& key, std::int64_t id, bool to_trash);
// True when an account in the trash was removed, with every card naming it.
DbResult<bool> purge_bank_account(const Database& db, const DataKey& key, std::int64_t id);
// True when written; false when the account isn't live, or a new holder isn't a live contact.
// `role` none: a new holder is an owner, an existing one keeps its role.
DbResult<bool> set_account_holder(const Database& db, const DataKey& key, std::int64_t id, std::int64_t contact,
                                  const std::optional<std::string>& role, bool on);

// ---- worker functions ----

qv::worker::FunctionResult cards_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_reveal_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_delete_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_restore_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_purge_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult cards_for_contact_function(App& app, const qv::Json& data,
                                                      const qv::worker::FunctionCall& call);

}  // namespace jix
