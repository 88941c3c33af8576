// The password vault: entries (log-ins, PINs, API keys, recovery codes, private keys) kept as
// sealed records in `vault_entry`, with a few plain columns beside them (times, trash, expiry).
// The record's checks, sealing and opening; the bodies that change entries, each in one
// transaction with its audit row; the views of one entry, its link object and the rows of
// `vault.linked`; the list; the scans the due list and the category list read; folding a site
// into the vault and back; and the worker functions.
//
// Every body runs on the connection it is handed (the memory copy, or the drive's file inside a
// change), with the data key of the open secure area where the records are opened.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/crypto/seal_opener.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// ---- the record ----

inline constexpr std::size_t kEntryTitleChars = 200;
inline constexpr std::size_t kEntryUrlChars = 2000;
inline constexpr std::size_t kEntryUsernameChars = 200;
inline constexpr std::size_t kEntryPasswordChars = 1000;
inline constexpr std::size_t kEntryLongSecretChars = 20000;  // kinds recovery and key
inline constexpr std::size_t kEntryNotesChars = 20000;
inline constexpr std::int64_t kEntryMaxRemindDays = 365;

// What a save does to the entry's organization.
struct OrganizationArgument {
  enum class State { absent, null, id };
  State state = State::absent;
  std::int64_t id = 0;
};

// The checked "entry" object of vault.save and of the import.
struct EntryArguments {
  std::optional<std::int64_t> id;  // none: a new entry
  std::string title;               // trimmed, not empty
  std::string kind = "password";
  std::string url;       // trimmed
  std::string username;  // trimmed
  std::optional<std::string> password;  // none: the stored one stays
  std::string expires;                  // "" or a date "YYYY-MM-DD"
  std::optional<std::int64_t> expiry_remind;
  std::string notes;  // LF line ends, no trailing White_Space
  std::vector<std::string> tags;
  std::optional<std::int64_t> category_id;
  OrganizationArgument organization;
  std::optional<std::int64_t> site;
};

// The label an entry kind is shown with; "Password" for any text outside the five kinds.
std::string_view entry_kind_label(std::string_view kind);
// The text elements of the record's "tags" list joined with ", ".
std::string entry_tags_text(const qv::Json& record);
// Checks the "entry" object; the first failing check is the "bad_argument" answer. Reads no
// database.
std::expected<EntryArguments, qv::worker::FunctionError> entry_arguments(const qv::Json& entry);

// The record of a row, or none when its seal doesn't open as a JSON object.
std::optional<qv::Json> open_vault_entry(const DataKey& key, std::int64_t id, std::string_view payload,
                                         std::string_view nonce);
// The same with the cipher context of a walk over many rows.
std::optional<qv::Json> open_vault_entry(SealOpener& opener, std::int64_t id, std::string_view payload,
                                         std::string_view nonce);

// ---- storage (each body in one transaction, a savepoint inside the caller's) ----

// The id written, or none when `id` names no live entry (nothing written then).
DbResult<std::optional<std::int64_t>> save_vault_entry(const Database& db, const DataKey& key,
                                                       const EntryArguments& entry);
// True when exactly one row changed (a live entry trashed, or a trashed one restored).
DbResult<bool> trash_or_restore_vault_entry(const Database& db, std::int64_t id, bool to_trash);
// True when an entry in the trash was removed, with its site links and its id in the bank
// accounts' log-ins.
DbResult<bool> purge_vault_entry(const Database& db, const DataKey& key, std::int64_t id);
// True when the live entry took the live organization (none: cleared).
DbResult<bool> set_entry_organization(const Database& db, const DataKey& key, std::int64_t id,
                                      std::optional<std::int64_t> organization);
// The audit row "entry {id}" with `action`, on the caller's connection.
DbResult<void> audit_vault_entry(const Database& db, std::string_view action, std::int64_t id);
// The record sealed for the row `id` and `sql` prepared with ?1 the sealed bytes, ?2 the nonce and
// ?3 the id bound; further parameters are the caller's.
DbResult<Statement> prepare_sealed_entry_write(const Database& db, const DataKey& key, std::int64_t id,
                                               const qv::Json& record, std::string_view sql);
// The view without the keys that aren't part of the record, so what is left is the record.
void strip_entry_view(qv::Json& view);

// ---- sites folded into the vault ----

// Folds the live site into the entries that hold its log-in (those no other live site shares), or
// into a new entry when there are none, then deletes the site with secure delete. Runs inside the
// caller's transaction. None when the site is missing or in the trash; else the ids of the
// entries that now hold it, ascending, or the new entry's id alone. An entry that doesn't open
// with the key is an error.
DbResult<std::optional<std::vector<std::int64_t>>> hide_site_in_entry(const Database& db, const DataKey& key,
                                                                     std::int64_t site_id);
// The shortcut arguments (for shortcut_arguments) of a new site showing the entry: its title as the
// name, `address` as the url, its organization and category, and a log-in link to the entry.
qv::Json entry_site_arguments(const qv::Json& details, std::int64_t id, const qv::Json& address);

// ---- views ----

// The text of the error for a record that doesn't open with the key in use.
inline constexpr std::string_view kUnreadableEntry = "this vault entry can't be read with the key in use";

// The opened record with its row's columns and the mapped category, the password included;
// none when no row has the id (trashed entries are found).
DbResult<std::optional<qv::Json>> vault_entry_view(const Database& db, const DataKey& key, std::int64_t id);
// The vault.get answer: the view without the password, with has_password, accounts, the
// organization and its link, and the linked live sites.
DbResult<std::optional<qv::Json>> vault_entry_details(const Database& db, const DataKey& key, std::int64_t id);
// The object's "organization_id" when it names an organization contact (trashed ones too).
DbResult<std::optional<std::int64_t>> entry_organization_id(const Database& db, const qv::Json& object);
// How another record shows an entry it names: {"id","kind","kind_text","title","trashed"}, or
// {"id","title":null,"trashed":false} for an id without a readable row; none when the value
// isn't a whole number.
DbResult<std::optional<qv::Json>> vault_entry_link(const Database& db, const DataKey& key, const qv::Json& value);
// The title and trash state of every readable entry.
struct EntryTitle {
  std::string title;
  bool trashed = false;
};
DbResult<std::map<std::int64_t, EntryTitle>> vault_entry_titles(const Database& db, const DataKey& key);
// The rows of vault.linked.
DbResult<qv::Json> vault_entries_of_organization(const Database& db, const DataKey& key, std::int64_t organization);
DbResult<qv::Json> vault_entries_of_site(const Database& db, const DataKey& key, std::int64_t site);

// ---- the list ----

// {"rows": …} of the live entries, or of the trash: by title lower-cased, then id.
DbResult<qv::Json> list_vault_entries(const Database& db, const DataKey& key, bool deleted);

// ---- scans for the due list and the category list ----

// The due-list reminders of live entries whose expiry is near or at most 30 days past, in row
// order; titled from the record when `key` is given and it opens, else with a general title.
// `now` is local wall-clock minutes since 1970-01-01 00:00.
DbResult<std::vector<DueReminder>> vault_expiry_reminders(const Database& db, std::int64_t now,
                                                          const std::optional<DataKey>& key);
// The category id of every live readable entry that names one, in row order, repeats kept.
DbResult<std::vector<std::int64_t>> vault_entries_per_category(const Database& db, const DataKey& key);

// ---- worker functions ----

qv::worker::FunctionResult vault_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_delete_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_restore_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_purge_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_reveal_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_link_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_linked_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_generate_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_hide_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult vault_unhide_function(App& app, const qv::Json& data,
                                                 const qv::worker::FunctionCall& call);

}  // namespace jix
