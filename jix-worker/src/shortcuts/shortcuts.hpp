// Shortcuts: saved web sites (shown to users as "sites") with a name, a canonical address, a
// folder, notes, tags, a category, a favorite flag, a count of openings, an organization and
// links to log-ins in the vault; their two JSON forms, saving, the trash and the worker
// functions. Shortcuts write no audit row; the vault's entries are read by SQL only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/web/site_check.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace jix {

// What a save does to the shortcut's organization.
struct OrganizationChange {
  enum class Kind { keep, clear, set };
  Kind kind = Kind::keep;
  std::int64_t id = 0;  // for set
};

// The checked content of one shortcut.
struct ShortcutInput {
  std::optional<std::int64_t> id;  // none: a new shortcut
  std::string name;                // trimmed; taken from the address when none is given
  std::string url;                 // canonical, or "" for a shortcut with a name and no address
  std::string folder;
  std::string notes;  // CR LF pairs become LF
  bool favorite = false;
  std::optional<std::int64_t> category_id;
  OrganizationChange organization;
  std::optional<std::vector<std::int64_t>> logins;  // none: the links stay as they are
  std::vector<std::string> tags;
};

// ---- records ----

// The shortcut object (live or trashed), or none when no row has the id. Five reads, no
// transaction.
DbResult<std::optional<qv::Json>> get_shortcut(const Database& db, std::int64_t id);
// An icon as a page shows it: "data:{type};base64,{bytes in base64}".
std::string icon_data_link(std::string_view type, std::string_view bytes);
// The entry ids of the site's live links (not set aside), ascending.
DbResult<std::vector<std::int64_t>> site_login_entries(const Database& db, std::int64_t site_id);
// The list rows of the live shortcuts, or of the trash: favorites first, then by name ignoring
// ASCII case, then by id. The rows carry no icon bytes.
DbResult<qv::Json> list_shortcuts(const Database& db, bool trash);
// The one statement behind list_shortcuts (?1: 1 for the trash, 0 for the live list).
std::string_view shortcut_list_statement();

// ---- saving ----

// A text member (missing or null: ""), at most `limit` characters as given, then trimmed of
// White_Space at both ends.
std::expected<std::string, qv::worker::FunctionError> shortcut_text_arg(const qv::Json& object,
                                                                        std::string_view key,
                                                                        std::size_t limit);
// Checks a shortcut object sent by a page; the first failing check is the answer. Reads no
// database.
std::expected<ShortcutInput, qv::worker::FunctionError> shortcut_arguments(const qv::Json& value);
// Inserts or updates the shortcut with its organization, log-ins and tags in one transaction
// (a savepoint inside the caller's); none when `id` names no live shortcut.
DbResult<std::optional<std::int64_t>> write_shortcut(const Database& db, const ShortcutInput& input);
// True when one live shortcut changed; neither touches `updated`.
DbResult<bool> set_site_favorite(const Database& db, std::int64_t id, bool favorite);
DbResult<bool> note_site_opened(const Database& db, std::int64_t id);

// ---- trash ----

// True when exactly one row changed; the links and `updated` stay.
DbResult<bool> trash_or_restore_site(const Database& db, std::int64_t id, bool trash);
// True when a shortcut in the trash was deleted with its links; orphan tags go in any case.
DbResult<bool> purge_site(const Database& db, std::int64_t id);
// Removes the shortcut whatever its state, with its links and tag links, with SQLite's secure
// deletion on (turned off again on success), so the removed text is overwritten in the main
// database file. Opens no transaction: the caller may run it inside its own.
DbResult<void> purge_site_securely(const Database& db, std::int64_t id);

// ---- the site check ----

// Stores a check's outcome in one transaction: the four check columns always, the icon pair only
// when the check found one (also when no row matched). True when the shortcut's row was updated;
// the trash doesn't matter.
DbResult<bool> store_site_check(const Database& db, std::int64_t id, const SiteCheck& check);

// "shortcuts.refresh": checks the shortcut's site now and answers the shortcut as it then
// stands. It locks the App itself and lets go of it during the network check, so the tick runs
// meanwhile; the session and the row are looked at again after.
qv::worker::FunctionResult refresh_shortcut(const qv::worker::SharedApp<App>& shared, const qv::Json& data);

// ---- worker functions ----

qv::worker::FunctionResult shortcuts_list_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_get_function(App& app, const qv::Json& data,
                                                  const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_save_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_flag_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_opened_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_delete_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_restore_function(App& app, const qv::Json& data,
                                                      const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_purge_function(App& app, const qv::Json& data,
                                                    const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_link_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);
// The stored icons of the first 50 ids, as data links.
qv::worker::FunctionResult shortcuts_icons_function(App& app, const qv::Json& data,
                                                    const qv::worker::FunctionCall& call);
qv::worker::FunctionResult shortcuts_linked_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
// Brings the call's "items" in as new sites (see site_import.hpp).
qv::worker::FunctionResult shortcuts_import_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
// Brings in the web addresses the database holds elsewhere; reads the data key only when the
// secure area is open, without counting as its use. The answer's "secure" says which ran.
qv::worker::FunctionResult shortcuts_gather_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);

}  // namespace jix
