// The bank account record: opening and viewing a row, the readers of an opened account that
// other records need (label, last four, bank name, log-ins, holders, tags), its link object, its
// audit row and the two writers of a changed record; and the bank accounts seen from a vault
// entry and from the lost-wallet sheet. Everything runs on the caller's connection, inside the
// caller's transaction when there is one; nothing here opens one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/crypto/seal_opener.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// The account's payload, or none when the row's seal doesn't open as a JSON object.
std::optional<qv::Json> open_bank_account(const DataKey& key, std::int64_t id, std::string_view payload,
                                          std::string_view nonce);
// The same with the cipher context of a walk over many rows.
std::optional<qv::Json> open_bank_account(SealOpener& opener, std::int64_t id, std::string_view payload,
                                          std::string_view nonce);

// The label of a kind ("Checking", …); the empty text for a kind outside the table.
std::string_view account_kind_label(std::string_view kind);
// The nickname when it is a non-empty text, else the bank text and the kind's label, the empty
// ones left out, joined with a blank.
std::string bank_account_label(const qv::Json& payload);
// The last four bytes of the number (all of it when shorter); empty when there is none or the
// cut would fall inside a character.
std::string last_four(const qv::Json& payload);
// The same of the number's text.
std::string last_four_of(std::string_view number);
// The display name of the payload's bank contact (trashed ones too), else its bank text. A
// failing query falls back to the text.
std::string bank_name(const Database& db, const qv::Json& payload);
// bank_name for the many accounts of one walk, with its query prepared once, at the first
// account that names a bank contact.
class BankNames {
 public:
  explicit BankNames(const Database& db) : db_(&db) {}
  std::string of(const qv::Json& payload);

 private:
  const Database* db_;
  std::optional<Statement> lookup_;
};
// The vault entry ids of the account: its "logins" list's whole numbers when it is a list, else
// the older "password_entry" when that is a whole number, else none.
std::vector<std::int64_t> account_login_ids(const qv::Json& payload);

// One holder of an account: a contact and its role text.
struct AccountHolder {
  std::int64_t contact = 0;
  std::string role;
  bool operator==(const AccountHolder&) const = default;
};

// The text of the error for an account that doesn't open with the key in use.
inline constexpr std::string_view kUnreadableAccount = "this bank account can't be read with the key in use";

// Overwrites the record's number and IBAN with zeros, when done with it.
void wipe_account_secrets(qv::Json& record);
// "Owner", "Joint owner", "Authorized user", "Beneficiary"; "Owner" for any other role.
std::string_view holder_role_label(std::string_view role);
// True for the kinds with a payment due day: credit_card, loan and mortgage.
bool kind_has_due_day(std::string_view kind);
// A stored holder element: none unless its "contact" is a whole number; its "role" when that
// is text (an empty one too), else "owner".
std::optional<AccountHolder> read_holder(const qv::Json& element);
// The holders read_holder accepts from a list's elements, in order.
std::vector<AccountHolder> collect_holders(const qv::Json& list);
// The holders of a record: its "holders" list when it is a list, else the older
// "holder_contact" as one owner, else none.
std::vector<AccountHolder> account_holders(const qv::Json& payload);
// [{"contact","role"}, …] in order.
qv::Json holders_json(const std::vector<AccountHolder>& holders);
// The text elements of the record's "tags" list joined with ", ".
std::string account_tags_text(const qv::Json& payload);

// The opened record with "id", "created", "updated" and "deleted_at" (null while live); none
// when no row has the id (trashed accounts are found). A record that doesn't open is the error
// kUnreadableAccount.
DbResult<std::optional<qv::Json>> bank_account_view(const Database& db, const DataKey& key, std::int64_t id);
// How a card shows the account it names: {"id","label","last4","trashed"}, with "label" null and
// "last4" empty for an id without a readable row; JSON null when the value isn't a whole number.
DbResult<qv::Json> bank_account_link(const Database& db, const DataKey& key, const qv::Json& value);
// The audit row "bank account {id}" with `action`, on the caller's connection.
DbResult<void> audit_bank_account(const Database& db, std::string_view action, std::int64_t id);
// Seals the record (without the view's columns) for its row and writes it; `touch` sets
// `updated` to now too.
DbResult<void> store_bank_payload(const Database& db, const DataKey& key, std::int64_t id, qv::Json record,
                                  bool touch);
// Sets "logins" to the ids and "password_entry" to the first of them (or null), then stores it.
DbResult<void> store_account_logins(const Database& db, const DataKey& key, std::int64_t id, qv::Json record,
                                    const std::vector<std::int64_t>& ids, bool touch);

// The phone to call about a lost card (a point labelled lost or stolen first) and the web
// address of a live contact; each empty when there is none.
struct LostCardContact {
  std::string phone;
  std::string web;
};
DbResult<LostCardContact> lost_card_phone_and_web(const Database& db, std::int64_t contact);

// One account as a log-in's list shows it.
struct AccountReference {
  std::string label;
  std::string bank;
};
// Live readable accounts by the entry ids they name, each list by label ignoring case (stable,
// so id order among equal labels); an account naming an entry twice is listed twice.
DbResult<std::unordered_map<std::int64_t, std::vector<AccountReference>>> accounts_by_login(const Database& db,
                                                                                           const DataKey& key);
// {"id", "label", "bank", "last4", "closed"} of every live readable account naming the entry,
// by label ignoring case.
DbResult<qv::Json> accounts_using_entry(const Database& db, const DataKey& key, std::int64_t entry_id);
// Takes the entry out of every readable account (trashed ones too) that names it: "logins"
// keeps the other ids, "password_entry" becomes the first of them or null; sealed again with a
// fresh nonce, `updated` unchanged.
DbResult<void> remove_login_from_accounts(const Database& db, const DataKey& key, std::int64_t entry_id);

}  // namespace jix
