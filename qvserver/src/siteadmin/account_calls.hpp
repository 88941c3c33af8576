// The site administration's calls on the site's accounts in qv_users ("accounts.<short name>"):
// list, add, save, password and active, each answered with the fresh account list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pg/pool.hpp"

namespace qv {

// What the account calls read of a host's administration.
struct AccountsSite {
  std::string_view site;
  bool manageable = false;
  std::shared_ptr<PgPool> pool;               // the pool that reaches the site's qv_users
  const std::vector<std::string>* roles = nullptr;  // the site roles, sorted, each once
  std::optional<std::int64_t> tenant;         // the organization new accounts receive
  EventLog* log = nullptr;
};

// The least number of characters of an account's password.
inline constexpr int kMinAccountPassword = 12;
// How long a call waits for a connection of the site's pool.
inline constexpr std::chrono::milliseconds kAccountsConnectionWait{5000};

// The call data's members: a value that isn't an object has none. A text member of another
// type reads as "", roles keep only their text elements, and an id is a JSON integer within
// the signed 64-bit range.
std::string text_member(const Json& data, std::string_view key);
std::vector<std::string> roles_member(const Json& data);
std::optional<std::int64_t> id_member(const Json& data);

// The first of `roles` that isn't exactly one of `site_roles`, else none.
std::optional<std::string> undefined_role(const std::vector<std::string>& roles,
                                          const std::vector<std::string>& site_roles);

// Runs "accounts.<rest>" for the signed-in administrator of account id `by`.
Response run_account_call(const AccountsSite& site, std::int64_t by, std::string_view rest, const Json& data,
                          std::string_view request_id);

}  // namespace qv
