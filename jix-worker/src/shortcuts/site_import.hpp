// Bringing many sites in at once: the addresses a page hands over (a browser's bookmarks, up to
// 500 a call), and the web addresses the database already holds in other records. Each address
// that is a web address and whose site isn't a shortcut yet, in the trash or not, becomes a new
// shortcut; the first item of a site names it. Writes no audit row and makes no request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

inline constexpr std::size_t kMostImportItems = 500;

// One address to bring in, as given or gathered.
struct SiteImportItem {
  std::string name;
  std::string url;
  std::string folder;
  std::optional<std::int64_t> password_entry;
};

// What a run did with its items; every item counts in exactly one of the three.
struct SiteImportCounts {
  std::int64_t added = 0;
  std::int64_t already_there = 0;
  std::int64_t not_addresses = 0;
};

// {"added", "already_there", "not_addresses"}.
qv::Json site_import_answer(const SiteImportCounts& counts);

// The "items" argument of shortcuts.import: a list of at most 500 elements, else "bad_argument".
// Only JSON texts count as a name, url or folder and only a whole number as a password entry;
// an element that isn't an object gives an item with nothing in it.
std::expected<std::vector<SiteImportItem>, qv::worker::FunctionError> site_import_items(const qv::Json& items);

// The key two addresses of one site share: the site key of the parsed address, else the whole
// text fully lower-cased.
std::string stored_address_key(std::string_view url);
// The keys of every stored address, trashed shortcuts included.
DbResult<std::unordered_set<std::string>> known_site_keys(const Database& db);

// Brings the items in, in their order, in one transaction (a savepoint inside the caller's): a
// database error leaves nothing of the run. The entry of a password_entry is linked to the
// shortcuts added, unchecked.
DbResult<SiteImportCounts> import_sites(const Database& db, const std::vector<SiteImportItem>& items);

// The web addresses other records hold, as items without folder or log-in, blank ones dropped:
// with the open data key (null while the secure area is closed) those of the live cards and
// then the live bank accounts, each named by its label, in label order; then those of the live
// contacts' web-address points by display name ignoring case. A card or account that doesn't
// open with the key fails the whole gather.
DbResult<std::vector<SiteImportItem>> gather_sites(const Database& db, const DataKey* key);

}  // namespace jix
