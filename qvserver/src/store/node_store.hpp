// The node's own store: one SQLite file, node.db, with the console administrators, the site
// administrators, the sites added in the console, the API tokens of the port for programs and
// the settings documents. A NodeStore is only the file's path; every operation opens its own
// connection (5 s busy time-out), runs its statements and closes it, so a handle may be copied
// freely and used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

struct NodeStore {
  std::filesystem::path path;
};

struct NodeAdminRow {
  std::string name;
  std::string password_hash;
  std::string created;
  bool operator==(const NodeAdminRow&) const = default;
};

struct SiteAdminRow {
  std::int64_t id = 0;
  std::string host;
  std::string login;
  std::string name;
  std::string password_hash;
  std::string created;
  bool operator==(const SiteAdminRow&) const = default;
};

struct ApiTokenRow {
  std::int64_t id = 0;
  std::string name;
  std::string created;
  std::string created_by;
  std::optional<std::string> last_used;
  bool operator==(const ApiTokenRow&) const = default;
};

struct SitePair {
  std::string name;
  std::string root;
  bool operator==(const SitePair&) const = default;
};

// The store layout this program writes and understands.
inline constexpr std::int64_t kNodeStoreLayout = 1;

// Creates the folder, the file (owner-only) and the tables when missing, records the layout
// when missing and refuses a store of a newer layout.
Result<NodeStore> open_node_db(const std::filesystem::path& path);

// Console (node) administrators.
Result<std::optional<NodeAdminRow>> get_node_admin(const NodeStore& store, std::string_view name);
Result<std::vector<NodeAdminRow>> list_node_admins(const NodeStore& store);  // by name
// Inserts the row; an existing name gets the new hash and keeps its `created`.
Result<void> put_node_admin(const NodeStore& store, std::string_view name, std::string_view password_hash,
                            std::string_view created);
// True when a row was deleted; never deletes the last administrator ("the last account can't be
// deleted"). The count and the deletion happen under the write lock.
Result<bool> delete_node_admin(const NodeStore& store, std::string_view name);

// Site administrators.
Result<std::optional<SiteAdminRow>> get_site_admin(const NodeStore& store, std::string_view host,
                                                   std::string_view login);
Result<std::vector<SiteAdminRow>> list_site_admins(const NodeStore& store);  // by host, then login
// Inserts the row, or replaces name and hash of the existing (host, login) row; gives its id.
Result<std::int64_t> put_site_admin(const NodeStore& store, std::string_view host, std::string_view login,
                                    std::string_view name, std::string_view password_hash,
                                    std::string_view created);

// Password stamps: what a sign-in remembers of its administrator's password, and compares with the
// store's on each later use, so that a new password set anywhere (the console, the command line
// beside a running node) ends the sign-ins made under the old one. A stamp is the SHA-256 of the
// stored password hash, whose salt is new on every set; none when there is no such administrator.
std::string password_stamp(std::string_view password_hash);
Result<std::optional<std::string>> node_admin_stamp(const NodeStore& store, std::string_view name);
Result<std::optional<std::string>> site_admin_stamp(const NodeStore& store, std::int64_t id);

// Sites added in the console.
Result<std::vector<SitePair>> list_sites(const NodeStore& store);  // by created, then name
Result<void> add_site_row(const NodeStore& store, std::string_view name, std::string_view root,
                          std::string_view created);
Result<bool> delete_site_row(const NodeStore& store, std::string_view name);

// API tokens (only the token's hash is ever stored).
Result<std::vector<ApiTokenRow>> list_api_tokens(const NodeStore& store);  // by id
Result<std::int64_t> add_api_token_row(const NodeStore& store, std::string_view name,
                                       std::string_view token_hash, std::string_view created,
                                       std::string_view created_by);
Result<bool> delete_api_token(const NodeStore& store, std::int64_t id);
// The token's name when the hash is stored; records `time` as its last use (written only when
// it changes).
Result<std::optional<std::string>> check_api_token(const NodeStore& store, std::string_view token_hash,
                                                   std::string_view time);

// Documents ("settings", "site:<host>").
Result<std::optional<std::string>> get_document(const NodeStore& store, std::string_view key);
Result<void> put_document(const NodeStore& store, std::string_view key, std::string_view value);

// Readers that work whether or not the node has a store yet: when `path` is an existing file
// they read it, otherwise (and on any error) they give nothing. They never create the file and
// run neither the schema nor the layout check.
std::optional<std::string> read_document_in_folder(const std::filesystem::path& path, std::string_view key);
std::vector<SitePair> list_sites_in_folder(const std::filesystem::path& path);

// Rows as the console answers them: {"created","name"} (never the hash), and
// {"created","created_by","id","last_used","name"} with last_used null when never used.
Json console_admin_json(const NodeAdminRow& row);
Json api_token_json(const ApiTokenRow& row);

// For tests: a check every store operation runs before it opens its connection, given the
// store's path; an error it gives is that operation's, as a store that can't be read (busy,
// gone) gives one. An empty check, the default, is none.
using StoreCallCheck = std::function<Result<void>(const std::filesystem::path&)>;
void set_store_call_check(StoreCallCheck check);

}  // namespace qv
