// The console's administrators: the rows of node.db's node_admins table. The account-name
// rule, adding an administrator or setting a password, checking a name and password, listing,
// deleting, and the one-time move of the old accounts.json into the store.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

// The store and the accounts lock that serialises writes of administrators through it.
struct ConsoleStore {
  NodeStore store;
  std::shared_ptr<std::mutex> accounts_lock = std::make_shared<std::mutex>();
};

// 1 to 100 bytes of a-z, 0-9, . _ - @ +, not beginning with . - @ or +. Neither trims nor folds.
bool is_console_account_name(std::string_view name);

// A new administrator, or a new password for an existing one (which keeps its `created`); the
// new password's stamp (`password_stamp`).
Result<std::string> set_console_account(const ConsoleStore& store, std::string_view name,
                                        std::string_view password);

// The stamp of the name's row when the password matches its hash; none when it doesn't, or
// when the name has no row (checked against the decoy hash, so both cost one derivation). A
// store that can't be read is its error: no password is checked then.
Result<std::optional<std::string>> check_console_password(const NodeStore& store, std::string_view name,
                                                          std::string_view password);

// (name, created), by name; empty when the store can't be read.
std::vector<std::pair<std::string, std::string>> list_console_accounts(const NodeStore& store);

// Refuses the last administrator (the store's text) and a name with no row ("no account named {}").
Result<void> delete_console_account(const ConsoleStore& store, std::string_view name);

// Opens node.db in the folder above the accounts file's folder and moves the accounts of an
// existing accounts.json into it (rows already there are kept), then renames the file
// accounts.json.imported (replacing an older one).
Result<ConsoleStore> import_console_accounts(const std::filesystem::path& accounts_file);

}  // namespace qv
