// The node-wide tables of the site administration: the administrators' sessions (by the
// SHA-256 hex of their cookie's token, never the token itself), the one-time entry codes
// the console hands to node administrators, and the failed sign-ins of logins that no host
// holds a site administrator for. The node makes one of each for its whole life, so a sign-in
// outlives the restart of a host and a reload of the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/failure_table.hpp"

namespace qv {

// A session ends after this long without use; there is no limit on its total age.
inline constexpr std::chrono::seconds kAdminSessionIdle{1800};
// An entry code opens its site once within this time.
inline constexpr std::chrono::seconds kEntryCodeLifetime{60};
// Failed sign-ins allowed per client and login, and per client, within the 900-second window.
inline constexpr std::uint32_t kAdminSignInsPerLogin = 5;
inline constexpr std::uint32_t kAdminSignInsPerAddress = 30;

// Who a signed-in caller is, as the calls see it.
struct AdminIdentity {
  std::int64_t id = 0;   // the site_admins row id; 0 for a node administrator
  std::string name;      // the display name
  std::string account;   // the node administrator's account name; empty for a site's own
  std::vector<std::string> roles{"site_admin"};
};

// One sign-in of the site administration.
struct AdminSession {
  std::string host;     // the host it was made on; it counts only there
  std::string name;     // a site administrator's name, or "<name> (server administrator)"
  std::int64_t id = 0;  // the site_admins row id; 0 for a node administrator
  std::string account;  // the node administrator's account name; empty for a site's own
  std::chrono::steady_clock::time_point last_use;
  // The administrator's password stamp when the session was made (`password_stamp`); a use
  // under another stamp ends the session. None: not checked.
  std::optional<std::string> stamp;

  [[nodiscard]] AdminIdentity identity() const { return AdminIdentity{id, name, account}; }
};

class AdminSessionTable {
 public:
  explicit AdminSessionTable(MonotonicClock clock = steady_clock_now()) : clock_(std::move(clock)) {}
  AdminSessionTable(const AdminSessionTable&) = delete;
  AdminSessionTable& operator=(const AdminSessionTable&) = delete;

  // Removes every idle-ended session of any host, then keeps `session` (its last use now)
  // under `key`, replacing one with the same key.
  void insert(std::string key, AdminSession session);
  // The session under `key` when it was made on `host` and was used less than 1,800 s ago,
  // its last use moved to now; otherwise none, and the entry stays as it is.
  std::optional<AdminSession> use(std::string_view key, std::string_view host);
  void remove(std::string_view key);
  // Ends every session of one node administrator, on every host; answers how many.
  std::size_t remove_account(std::string_view account);
  std::size_t size() const;

 private:
  const MonotonicClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, AdminSession> map_;
};

class EntryCodeTable {
 public:
  explicit EntryCodeTable(MonotonicClock clock = steady_clock_now()) : clock_(std::move(clock)) {}
  EntryCodeTable(const EntryCodeTable&) = delete;
  EntryCodeTable& operator=(const EntryCodeTable&) = delete;

  // A new code for `site` and `administrator`, good once for 60 s; expired codes are dropped.
  std::string issue(std::string_view site, std::string_view administrator);
  // Under the lock: drops expired codes, then takes the first code of `site` whose key is the
  // code's SHA-256 hex and answers its administrator. A code of another site stays.
  std::optional<std::string> redeem(std::string_view code, std::string_view site);
  // As `redeem`, but the code stays: whom it would let in, while the session is not yet made.
  std::optional<std::string> holder(std::string_view code, std::string_view site);
  // Drops every pending code of one node administrator; answers how many.
  std::size_t remove_account(std::string_view administrator);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::string site;
    std::string administrator;
    std::chrono::steady_clock::time_point expiry;
  };
  void purge(std::chrono::steady_clock::time_point now);
  // Under the lock, after a purge: the first entry of `site` with `key`, or the end.
  std::vector<Entry>::iterator find(std::string_view key, std::string_view site);
  const MonotonicClock clock_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // in the order issued
};

// The code text the node's entry link carries (after "#enter=").
inline std::string issue_entry_code(EntryCodeTable& table, std::string_view site, std::string_view administrator) {
  return table.issue(site, administrator);
}

// Ends every site-administration session and drops every pending entry code of one node
// administrator (deleted, or given a new password); either table may be absent.
void end_node_admin_sign_ins(AdminSessionTable* sessions, EntryCodeTable* codes, std::string_view account);

// The token of the first `cookie` piece "qv_site_admin=<43 URL-safe base64 characters>" over
// every cookie header in order; pieces with the name and another value are passed over.
std::optional<std::string> admin_session_cookie(const Request& request);

}  // namespace qv
