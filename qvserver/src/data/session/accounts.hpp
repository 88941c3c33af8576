// The account tables (qv_users, qv_memberships, qv_sessions, qv_outbox) and the account
// operations of sign-in, the site administration, the command line and the node's start.
// Every operation takes a borrowed connection and is limited to one host; every value travels
// as a parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/pg/query.hpp"

namespace qv {

// The schema script after its lock: every statement idempotent, so it may run any number of
// times; it widens a qv_sessions table of the earlier seven-column layout.
extern const std::string_view kAccountSchemaScript;

// Runs "SELECT pg_advisory_xact_lock(7262051); " and the script as one simple-query message:
// one implicit transaction, so concurrent runs follow one another.
PgResult<void> ensure_account_tables(PgConnection& connection);

// Lends a connection to the operations that give theirs back while they hash or check a
// password (the slow part), so that no connection of the pool waits on a hash: `borrow` lends
// one (the one already lent, while one is), `give_back` returns it.
class ConnectionLender {
 public:
  virtual ~ConnectionLender() = default;
  virtual PgResult<PgConnection*> borrow() = 0;
  virtual void give_back() = 0;
};

// Operations that check input answer one of their messages or a database error's display text.
template <typename T>
using AccountResult = std::expected<T, std::string>;

// An account as sign-in finds it.
struct SiteUser {
  std::int64_t id = 0;
  std::string name;                   // empty when the account has none
  std::optional<std::int64_t> tenant;  // the account's own organization
  std::vector<std::string> roles;      // account roles
};

// An account's roles in one organization.
struct Membership {
  std::int64_t tenant = 0;
  std::vector<std::string> roles;
  friend bool operator==(const Membership&, const Membership&) = default;
};

// An administrator row of the earlier layout (host "@" or "@<site>").
struct LegacyAdminRow {
  std::string site;  // the host without its "@"; empty for a node administrator
  std::string login;
  std::string name;
  std::string password_hash;
  std::string created;  // "YYYY-MM-DDTHH:MM:SSZ" (UTC)
  friend bool operator==(const LegacyAdminRow&, const LegacyAdminRow&) = default;
};

// true when the account exists. Deactivating ends its sessions and the act-as sessions it started.
PgResult<bool> set_user_active(PgConnection& connection, std::string_view host, std::int64_t user_id, bool active);

// Whether the host has an account (active or not) of that login once normalised; false, with no
// statement, for a login that isn't valid.
PgResult<bool> login_taken(PgConnection& connection, std::string_view host, std::string_view login);

// The account's active memberships in organization order.
PgResult<std::vector<Membership>> list_memberships(PgConnection& connection, std::int64_t user_id);

// The sign-in lookup: the active account of that login whose password matches, else none. A
// login that isn't valid answers none with no statement; a login without an active account
// costs one check against the decoy hash. The account's row is read, the connection given back,
// the password checked without one, and a connection borrowed again to store last_login, only
// while the row still holds the hash that was checked (a password changed meanwhile: none). The
// failure of that write fails the sign-in. The lender holds the last connection at the end.
PgResult<std::optional<SiteUser>> check_site_login(ConnectionLender& lender, std::string_view host,
                                                   std::string_view login, std::string_view password);
// The same on one connection, which it keeps throughout.
PgResult<std::optional<SiteUser>> check_site_login(PgConnection& connection, std::string_view host,
                                                   std::string_view login, std::string_view password);

// The host's accounts as one JSON array (id, login, name, roles, active, created, last_login),
// by lower-cased name then id.
PgResult<Json> list_site_users_json(PgConnection& connection, std::string_view host);

// Stores a new hash of the password and ends the account's sessions and the act-as sessions it
// started; true when the account exists.
AccountResult<bool> set_user_password(PgConnection& connection, std::string_view host, std::int64_t user_id,
                                      std::string_view password);

// Gives the account these roles in the organization (made active again when it was not).
// Makes the account tables first.
AccountResult<void> upsert_membership(PgConnection& connection, std::int64_t user_id, std::int64_t tenant,
                                      const std::vector<std::string>& roles);

// Stores the trimmed name and the roles and copies them into the account's own live sessions;
// true when the account exists.
AccountResult<bool> update_user_name_roles(PgConnection& connection, std::string_view host, std::int64_t user_id,
                                           std::string_view name, const std::vector<std::string>& roles);

// A refusal of an own password change, shown to the member.
struct PasswordRefusal {
  std::string message;
};
using OwnPasswordFailure = std::variant<PasswordRefusal, PgError>;

// true when changed; false when there is no such active account or the current password is
// wrong. A short new password or one equal to the current one is refused before any statement;
// a database failure is the error itself. Sessions stay; the caller ends them.
// The hash is read, the connection given back while the current password is checked and the new
// one hashed, and the new hash written with a connection borrowed again, only over the hash that
// was checked (a password changed meanwhile: false).
std::expected<bool, OwnPasswordFailure> change_own_password(ConnectionLender& lender, std::string_view host,
                                                            std::int64_t user_id, std::string_view current,
                                                            std::string_view new_password);
std::expected<bool, OwnPasswordFailure> change_own_password(PgConnection& connection, std::string_view host,
                                                            std::int64_t user_id, std::string_view current,
                                                            std::string_view new_password);

// A lender of one connection that is never given back (a test's, a command's own).
class OneConnection final : public ConnectionLender {
 public:
  explicit OneConnection(PgConnection& connection) : connection_(connection) {}
  PgResult<PgConnection*> borrow() override { return &connection_; }
  void give_back() override {}

 private:
  PgConnection& connection_;
};

// The active administrator rows of the earlier layout, in id order.
PgResult<std::vector<LegacyAdminRow>> read_legacy_admin_rows(PgConnection& connection);
// Deletes the sessions, then the accounts, of every host that begins with "@".
PgResult<void> delete_legacy_admin_rows(PgConnection& connection);

// The host's active account of that id.
PgResult<std::optional<SiteUser>> site_user_by_id(PgConnection& connection, std::string_view host,
                                                  std::int64_t user_id);

// Makes the account, or replaces the host's account of that login (new password hash, name,
// tenant and roles, active again), and answers its id. Makes the account tables first. The
// account's sessions end, so none outlives a replaced password.
AccountResult<std::int64_t> upsert_site_user(PgConnection& connection, std::string_view host, std::string_view login,
                                             std::string_view password, std::string_view name,
                                             std::optional<std::int64_t> tenant,
                                             const std::vector<std::string>& roles);

}  // namespace qv
