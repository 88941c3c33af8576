// The links between shortcuts (sites) and their organization and the password entries that log
// in to them, as the vault, the export file's import and the reset use them. Every operation
// runs on the caller's connection, inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// Sets the live shortcut's organization (a live organization contact, or none to clear) and
// its `updated`; false when the shortcut isn't live or the id isn't a live organization.
DbResult<bool> set_site_organization(const Database& db, std::int64_t site_id,
                                     std::optional<std::int64_t> organization_id);
// Links (on; a set-aside link of the pair comes back) or unlinks a log-in; false when the site
// isn't a live shortcut. The entry isn't checked against the vault; `updated` stays.
DbResult<bool> link_site_login(const Database& db, std::int64_t site_id, std::int64_t entry_id, bool on);

// Which live shortcuts list_sites_where gives: those of one organization, or those linked live
// to one password entry.
enum class SitesOf { organization, entry };
// {"id", "name", "site", "url"} of each live shortcut that meets the condition, by name ignoring
// ASCII case, then id. Whether the organization or entry exists isn't checked.
DbResult<qv::Json> list_sites_where(const Database& db, SitesOf condition, std::int64_t id);

// Sets every site log-in link aside (the vault is being emptied; the links wait for their
// entries to come back).
DbResult<void> set_aside_all_site_logins(const Database& db);
// Brings the set-aside links back under their entries' new ids (old id → new id); the pairs
// whose entry the map doesn't hold are dropped for good.
DbResult<void> reattach_set_aside_logins(const Database& db,
                                         const std::unordered_map<std::int64_t, std::int64_t>& entry_ids);

}  // namespace jix
