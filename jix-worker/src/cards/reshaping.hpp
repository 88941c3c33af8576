// Bringing cards and bank accounts written in an older record shape into today's: a card without
// an account gets one (and its payment reminder moves there), an account naming its bank by
// name is linked to that organization, and an account's phone and web address move to its
// bank's contact. The secure area's opening asks records_need_reshaping after every unlock and
// runs reshape_bank_accounts as one change; the import runs it after the cards and accounts.
// The import's two writers of one exported record are here too.
//
// Everything runs on the caller's connection; a row that doesn't open with the key is never
// selected, changed or counted.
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

// A card whose "bank_account" isn't a whole number (trashed cards too), with its plain columns.
struct CardWithoutAccount {
  qv::Json payload;
  std::int64_t id = 0;
  std::optional<std::string> due_reminded;
  std::optional<std::string> deleted_at;
};
// A live account, and for the third list the live contact its "bank_contact" names.
struct AccountToReshape {
  qv::Json payload;
  std::int64_t id = 0;
  std::int64_t contact = 0;
};

// The three lists, each in id order.
DbResult<std::vector<CardWithoutAccount>> cards_without_account(const Database& db, const DataKey& key);
// Live accounts with a non-empty "bank" text and no whole-number "bank_contact".
DbResult<std::vector<AccountToReshape>> accounts_without_organization(const Database& db, const DataKey& key);
// Live accounts whose "bank_contact" is a live contact and whose "phone" or "url" isn't empty.
DbResult<std::vector<AccountToReshape>> accounts_with_contact_details(const Database& db, const DataKey& key);

// True when one of the three lists isn't empty, asked in their order; each row is opened at most
// once, the walk stops at the first record found, and nothing is written.
DbResult<bool> records_need_reshaping(const Database& db, const DataKey& key);

// The three steps in order, one transaction (each step a savepoint inside it, with its audit row
// when it handled something); the number of records handled. Any failure leaves none of it.
DbResult<std::int64_t> reshape_bank_accounts(const Database& db, const DataKey& key);
DbResult<std::int64_t> move_card_reminders_to_accounts(const Database& db, const DataKey& key);
DbResult<std::int64_t> link_accounts_to_organizations(const Database& db, const DataKey& key);
DbResult<std::int64_t> move_account_details_to_contacts(const Database& db, const DataKey& key);

// A phone number as the contact points keep it: ten digits, or eleven with a leading 1, written
// "(800) 555-0199" when the text holds only digits, blanks and "()+-."; "+" only as "+1". Any
// other text comes back trimmed.
std::string reshaped_phone(std::string_view phone);
// The last ten ASCII digits of the text (all of them when fewer).
std::string phone_key(std::string_view phone);
// A web address compared: trimmed, without trailing "/", lower-cased.
std::string web_address_key(std::string_view url);

// ---- the import of exported records ----

using IdMap = std::unordered_map<std::int64_t, std::int64_t>;

// Brings in one element of an export file's "bank_accounts" as a new account, its log-ins mapped
// through the vault entry ids of the import; the new id, or none when the element isn't an
// object or the account checks refuse it.
DbResult<std::optional<std::int64_t>> import_bank_account(const Database& db, const DataKey& key,
                                                          const qv::Json& element, const IdMap& entries);
// Brings in one element of "cards" as a new card, its account mapped through the accounts
// brought in (null when not among them); false when it isn't an object or the checks refuse it.
DbResult<bool> import_card(const Database& db, const DataKey& key, const qv::Json& element,
                           const IdMap& accounts);

}  // namespace jix
