// The readers of an opened bank account that other records need, and the bank accounts seen
// from a vault entry: the accounts that name it as their log-in, and taking it out of them when
// the entry is purged. Everything runs on the caller's connection, inside the caller's
// transaction when there is one; nothing here opens one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// The account's payload, or none when the row's seal doesn't open as a JSON object.
std::optional<qv::Json> open_bank_account(const DataKey& key, std::int64_t id, std::string_view payload,
                                          std::string_view nonce);

// The label of a kind ("Checking", …); the empty text for a kind outside the table.
std::string_view account_kind_label(std::string_view kind);
// The nickname when it is a non-empty text, else the bank text and the kind's label, the empty
// ones left out, joined with a blank.
std::string bank_account_label(const qv::Json& payload);
// The last four bytes of the number (all of it when shorter); empty when there is none or the
// cut would fall inside a character.
std::string last_four(const qv::Json& payload);
// The display name of the payload's bank contact (trashed ones too), else its bank text. A
// failing query falls back to the text.
std::string bank_name(const Database& db, const qv::Json& payload);
// The vault entry ids of the account: its "logins" list's whole numbers when it is a list, else
// the older "password_entry" when that is a whole number, else none.
std::vector<std::int64_t> account_login_ids(const qv::Json& payload);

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
