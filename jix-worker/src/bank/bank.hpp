// The bank-account bodies that show or check vault entries (the list and its rows, one
// account's details, the accounts of a contact, the log-ins), and the ten bank functions. The
// record, its readers and the other bodies are the cards folder's; this one sits above the vault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

using EntryTitles = std::map<std::int64_t, EntryTitle>;

// What one bank.list call reads once for all its rows.
struct BankListContext {
  const Database* db = nullptr;
  SealOpener* opener = nullptr;
  BankNames* banks = nullptr;
  CardSummaries cards;
  EntryTitles titles;
};

// {"id","title"} of a live entry the map holds; none otherwise.
std::optional<qv::Json> login_reference(const EntryTitles& titles, std::int64_t entry);
// The login_reference of each id that has one, in order.
qv::Json account_login_links(const std::vector<std::int64_t>& ids, const EntryTitles& titles);
// The "title" texts of log-in objects, in order (non-texts left out).
std::vector<std::string> login_titles(const qv::Json& logins);
// Each card's "label" and "last4" (empty when not a text), in order.
std::vector<std::string> card_search_texts(const qv::Json& cards);

// One row of "SELECT id, payload, nonce, updated FROM bank …"; a record that doesn't open is a
// damaged row (and a log line). The account's card summaries are moved out of the context.
DbResult<qv::Json> bank_account_list_item(BankListContext& context, const Statement& st);
// {"rows": …} of the live accounts, or of the trash: by label lower-cased, then id.
DbResult<qv::Json> list_bank_accounts(const Database& db, const DataKey& key, bool deleted);
// The bank.get answer; none when no row has the id.
DbResult<std::optional<qv::Json>> bank_account_details(const Database& db, const DataKey& key, std::int64_t id);
// {"accounts": …}: a row for each live readable account the contact holds, and one for each
// whose bank it is.
DbResult<qv::Json> bank_accounts_for_contact(const Database& db, const DataKey& key, std::int64_t contact);
// True when written; false when the account isn't live, or (on) the entry doesn't open.
DbResult<bool> set_account_login(const Database& db, const DataKey& key, std::int64_t id, std::int64_t entry, bool on);

qv::worker::FunctionResult bank_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_delete_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_restore_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_purge_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_reveal_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_holder_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_login_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult bank_for_contact_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);

}  // namespace jix
