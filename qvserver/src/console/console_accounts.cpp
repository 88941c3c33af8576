/*
 * Keeps the console's accounts in the node database: sets, checks, lists and deletes them, and
 * imports them from an accounts file. Setting and checking a password both answer with a stamp
 * made from the stored hash, so the two agree until the hash is replaced. The functions that
 * change accounts hold the store's accounts_lock; checking and listing read without it.
 */
#include "qvserver/src/console/console_accounts.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "qvserver/src/config/settings_files.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/store/password_hash.hpp"

namespace qv {

namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@' ||
         c == '+';
}

}  // namespace

bool is_console_account_name(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (char c : name)
    if (!name_byte(c)) return false;
  // An underscore may lead, the other signs may not: _ops passes, -ops fails.
  const char first = name.front();
  return first != '.' && first != '-' && first != '@' && first != '+';
}

Result<std::string> set_console_account(const ConsoleStore& store, std::string_view name,
                                        std::string_view password) {
  if (!is_console_account_name(name))
    return fail("an account's name is a short name or an email address: lower-case letters, digits and . _ - @ +");
  if (utf8_char_count(password) < 12) return fail("the password must have at least 12 characters");
  // Held across the hashing and the write, so changes that share this lock go one at a time.
  std::lock_guard lock(*store.accounts_lock);
  const std::string hash = hash_password(password);
  const std::string created = format_utc_time(std::chrono::system_clock::now()).timestamp;
  if (auto put = put_node_admin(store.store, name, hash, created); !put) return fail(std::move(put.error()));
  return password_stamp(hash);
}

Result<std::optional<std::string>> check_console_password(const NodeStore& store, std::string_view name,
                                                          std::string_view password) {
  auto row = get_node_admin(store, name);
  if (!row) return fail(std::move(row.error()));
  // An unknown name still costs one verification, against a decoy hash, so that the time taken
  // does not tell which names exist. The answer is the same empty one as for a wrong password; an
  // error means the store could not be read.
  if (!*row) {
    (void)verify_password(decoy_password_hash(), password);
    return std::nullopt;
  }
  if (!verify_password((*row)->password_hash, password)) return std::nullopt;
  return std::optional<std::string>(password_stamp((*row)->password_hash));
}

std::vector<std::pair<std::string, std::string>> list_console_accounts(const NodeStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rows = list_node_admins(store);
  // A store that can't be read gives an empty list, the same as no accounts at all.
  if (!rows) return out;
  out.reserve(rows->size());
  for (auto& row : *rows) out.emplace_back(std::move(row.name), std::move(row.created));
  return out;
}

Result<void> delete_console_account(const ConsoleStore& store, std::string_view name) {
  std::lock_guard lock(*store.accounts_lock);
  auto deleted = delete_node_admin(store.store, name);
  if (!deleted) return fail(std::move(deleted.error()));
  if (!*deleted) return fail("no account named " + std::string(name));
  return {};
}

Result<ConsoleStore> import_console_accounts(const std::filesystem::path& accounts_file) {
  const auto folder = accounts_file.parent_path();
  // The database sits one folder above the file's own: /a/b/accounts.json opens /a/node.db, while
  // b/accounts.json names no such folder and fails.
  if (folder.empty() || folder.parent_path().empty())
    return fail(accounts_file.string() + ": no data folder above it");
  auto opened = open_node_db(folder.parent_path() / "node.db");
  if (!opened) return fail(std::move(opened.error()));
  ConsoleStore out{std::move(*opened)};
  auto text = read_file_bytes_if_present(accounts_file);
  if (!text) return fail(accounts_file.string() + ": " + text.error());
  // With no file there is nothing to import, as after an earlier import renamed it; the opened
  // store is the result.
  if (!*text) return out;
  std::lock_guard lock(*out.accounts_lock);
  auto parsed = parse_accounts_file(strip_byte_order_marks(**text));
  if (!parsed) return fail(accounts_file.string() + ": " + parsed.error().text());
  for (const auto& account : parsed->accounts) {
    auto row = get_node_admin(out.store, account.name);
    if (!row) return fail(std::move(row.error()));
    // An account already in the database keeps its password; this also lets an import that stopped
    // halfway be run again.
    if (*row) continue;
    if (auto put = put_node_admin(out.store, account.name, account.hash, account.created); !put)
      return fail(std::move(put.error()));
  }
  std::filesystem::path imported = accounts_file;
  imported.replace_extension(".json.imported");
  // Renamed only after every account is in, so an import that failed earlier finds the file again
  // at the next run.
  if (std::rename(accounts_file.c_str(), imported.c_str()) != 0)
    return fail(accounts_file.string() + ": " + std::strerror(errno));
  return out;
}

}  // namespace qv
