/*
 * Keeps a site's accounts, memberships and the sessions tied to them in PostgreSQL, and checks and
 * changes passwords. Logins pass through normalize_login on the way in and on lookup, so both
 * sides compare in one form. Changes made to an account by id run through update_then_sessions,
 * which ends or refreshes its sessions once the account row is known to exist. The password checks
 * borrow a connection, give it back while hashing, and borrow again for an UPDATE that applies
 * only if the stored hash is still the one that was checked. Functions returning AccountResult
 * report failures as message text, the others as database errors.
 */
#include "qvserver/src/data/session/accounts.hpp"

#include <utility>

#include "qvserver/src/data/session/account_values.hpp"
#include "qvserver/src/store/password_hash.hpp"

namespace qv {

// Can be run again on a database that already has these tables, since each statement does nothing
// when its object exists. The ALTER lines add columns to a qv_sessions table that lacks them,
// which CREATE TABLE IF NOT EXISTS would not do. qv_users has to come before qv_memberships, which
// references it. The last index covers queued rows only, so finished mail doesn't enlarge it.
const std::string_view kAccountSchemaScript =
    "CREATE TABLE IF NOT EXISTS qv_sessions (id_hash text PRIMARY KEY, host text NOT NULL, tenant bigint, "
    "user_id bigint, data jsonb NOT NULL DEFAULT '{}', created timestamptz NOT NULL DEFAULT now(), "
    "last_seen timestamptz NOT NULL DEFAULT now());\n"
    "CREATE INDEX IF NOT EXISTS qv_sessions_last_seen ON qv_sessions (last_seen);\n"
    "ALTER TABLE qv_sessions ADD COLUMN IF NOT EXISTS user_name text;\n"
    "ALTER TABLE qv_sessions ADD COLUMN IF NOT EXISTS roles text[] NOT NULL DEFAULT '{}';\n"
    "ALTER TABLE qv_sessions ADD COLUMN IF NOT EXISTS proxy_by bigint;\n"
    "ALTER TABLE qv_sessions ADD COLUMN IF NOT EXISTS proxy_by_name text;\n"
    "ALTER TABLE qv_sessions ADD COLUMN IF NOT EXISTS proxy_parent text;\n"
    "CREATE TABLE IF NOT EXISTS qv_users (id bigserial PRIMARY KEY, host text NOT NULL, login text NOT NULL, "
    "password_hash text NOT NULL, name text NOT NULL DEFAULT '', email text, tenant bigint, "
    "roles text[] NOT NULL DEFAULT '{}', active boolean NOT NULL DEFAULT true, "
    "created timestamptz NOT NULL DEFAULT now(), last_login timestamptz, UNIQUE (host, login));\n"
    "CREATE TABLE IF NOT EXISTS qv_memberships (user_id bigint NOT NULL REFERENCES qv_users (id) ON DELETE CASCADE, "
    "tenant bigint NOT NULL, roles text[] NOT NULL DEFAULT '{}', active boolean NOT NULL DEFAULT true, "
    "created timestamptz NOT NULL DEFAULT now(), PRIMARY KEY (user_id, tenant));\n"
    "CREATE TABLE IF NOT EXISTS qv_outbox (id bigserial PRIMARY KEY, host text NOT NULL, tenant bigint, "
    "to_address text NOT NULL, reply_to text, from_name text, subject text NOT NULL, body text, "
    "status text NOT NULL DEFAULT 'queued', attempts int NOT NULL DEFAULT 0, "
    "created timestamptz NOT NULL DEFAULT now(), next_try timestamptz NOT NULL DEFAULT now(), "
    "sent timestamptz, last_error text);\n"
    "CREATE INDEX IF NOT EXISTS qv_outbox_due ON qv_outbox (next_try) WHERE status = 'queued';";

namespace {

// Ends the sessions of the account itself and also those that carry it in proxy_by. Takes the host
// as $1 and the user id as $2, the parameters update_then_sessions passes.
constexpr std::string_view kDeleteAccountSessions =
    "DELETE FROM qv_sessions WHERE host = $1 AND (user_id = $2 OR proxy_by = $2)";

PgParam text_param(std::string_view text) { return PgParam::text(std::string(text)); }

// Carries a database error over as its text. T can't be deduced from the argument, so each caller
// names it.
template <typename T>
AccountResult<T> as_text(const PgError& error) {
  return std::unexpected(error.text());
}

// Reads id, name, tenant and roles by position, so a SELECT feeding it must begin with those four
// in that order; check_site_login adds the hash as a fifth. Roles must come through array_to_json
// for json_text_list to read them. A NULL tenant stays unset, and an unreadable id becomes 0.
SiteUser site_user_from_row(const PgRows& rows, std::size_t row) {
  SiteUser user;
  user.id = whole_number(row_cell_json(rows, row, 0)).value_or(0);
  const Json name = row_cell_json(rows, row, 1);
  if (name.is_string()) user.name = name.get<std::string>();
  user.tenant = whole_number(row_cell_json(rows, row, 2));
  user.roles = json_text_list(row_cell_json(rows, row, 3));
  return user;
}

// "UPDATE ... RETURNING id" of the account, then the sessions statement when a row came back.
PgResult<bool> update_then_sessions(PgConnection& connection, std::string_view update, std::vector<PgParam> params,
                                    bool run_sessions, std::string_view sessions, std::string_view host,
                                    std::int64_t user_id) {
  auto updated = query_with_params(connection, update, params);
  if (!updated) return std::unexpected(updated.error());
  // No returned row means that no account has this id on this host; the result is then false and
  // sessions are left alone.
  if (updated->rows.empty()) return false;
  if (run_sessions) {
    // `params` belongs to the first statement only. The sessions statement gets just the host and
    // the user id, so its text must use $1 and $2 in that sense.
    auto done = execute_statement(connection, sessions, {text_param(host), PgParam::integer(user_id)});
    if (!done) return std::unexpected(done.error());
  }
  return true;
}

}  // namespace

PgResult<void> ensure_account_tables(PgConnection& connection) {
  // The statements go out as one message, which PostgreSQL runs as one transaction when none is
  // open, so the lock taken first is held until the script ends. Servers starting together
  // therefore take turns; CREATE ... IF NOT EXISTS alone can still fail when two run at once.
  std::string message = "SELECT pg_advisory_xact_lock(7262051); ";
  message += kAccountSchemaScript;
  auto ran = simple_query(connection, message);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

// Switching an account off also ends its sessions, while switching it on leaves sessions alone.
// False means that the host has no such account.
PgResult<bool> set_user_active(PgConnection& connection, std::string_view host, std::int64_t user_id, bool active) {
  return update_then_sessions(connection, "UPDATE qv_users SET active = $3 WHERE host = $1 AND id = $2 RETURNING id",
                              {text_param(host), PgParam::integer(user_id), PgParam::boolean(active)}, !active,
                              kDeleteAccountSessions, host, user_id);
}

PgResult<bool> login_taken(PgConnection& connection, std::string_view host, std::string_view login) {
  auto normalized = normalize_login(login);
  // A login that can't be normalized can't have been stored by upsert_site_user, so it isn't
  // taken. Accounts switched off do count as taken, because UNIQUE (host, login) covers them too.
  if (!normalized) return false;
  auto rows = query_with_params(connection, "SELECT 1 FROM qv_users WHERE host = $1 AND login = $2",
                                {text_param(host), PgParam::text(std::move(*normalized))});
  if (!rows) return std::unexpected(rows.error());
  return !rows->rows.empty();
}

// Gives active memberships only, lowest tenant first; a user with none gets an empty list, not an
// error.
PgResult<std::vector<Membership>> list_memberships(PgConnection& connection, std::int64_t user_id) {
  auto rows = query_with_params(
      connection, "SELECT tenant, array_to_json(roles) FROM qv_memberships WHERE user_id = $1 AND active ORDER BY tenant",
      {PgParam::integer(user_id)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Membership> out;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    out.push_back({whole_number(row_cell_json(*rows, i, 0)).value_or(0), json_text_list(row_cell_json(*rows, i, 1))});
  }
  return out;
}

// Gives the user when the password fits an active account of this host. A malformed or unknown
// login, an inactive account and a wrong password all give the same empty result, while an error
// means that the database failed.
PgResult<std::optional<SiteUser>> check_site_login(ConnectionLender& lender, std::string_view host,
                                                   std::string_view login, std::string_view password) {
  auto normalized = normalize_login(login);
  if (!normalized) return std::nullopt;
  auto connection = lender.borrow();
  if (!connection) return std::unexpected(connection.error());
  auto rows = query_with_params(**connection,
                                "SELECT id, name, tenant, array_to_json(roles), password_hash FROM qv_users "
                                "WHERE host = $1 AND login = $2 AND active",
                                {text_param(host), PgParam::text(std::move(*normalized))});
  if (!rows) return std::unexpected(rows.error());
  // The slow part runs without a connection.
  lender.give_back();
  if (rows->rows.empty()) {
    (void)verify_password(decoy_password_hash(), password);
    return std::nullopt;
  }
  const Json stored = row_cell_json(*rows, 0, 4);
  const std::string hash = stored.is_string() ? stored.get<std::string>() : std::string();
  if (!verify_password(hash, password)) return std::nullopt;
  SiteUser user = site_user_from_row(*rows, 0);
  connection = lender.borrow();
  if (!connection) return std::unexpected(connection.error());
  // Repeats the conditions of the first read, because the account may have changed while no
  // connection was held. Comparing the hash makes a password replaced in that time fail the login.
  auto seen = query_with_params(**connection,
                                "UPDATE qv_users SET last_login = now() WHERE id = $1 AND password_hash = $2 "
                                "AND active RETURNING id",
                                {PgParam::integer(user.id), PgParam::text(hash)});
  if (!seen) return std::unexpected(seen.error());
  if (seen->rows.empty()) return std::nullopt;  // its password was changed, or it was switched off
  return user;
}

PgResult<std::optional<SiteUser>> check_site_login(PgConnection& connection, std::string_view host,
                                                   std::string_view login, std::string_view password) {
  // Wraps the caller's connection as a lender, so a caller that already holds one gets the same
  // steps.
  OneConnection one(connection);
  return check_site_login(one, host, login, password);
}

// Lets the database build the whole JSON list, inactive accounts included. json_agg over no rows
// gives NULL, which coalesce turns into an empty array. Days are in UTC, so an account created at
// 23:30 in a zone two hours behind UTC shows the next day; last_login is null until the first
// login.
PgResult<Json> list_site_users_json(PgConnection& connection, std::string_view host) {
  auto rows = query_with_params(
      connection,
      "SELECT coalesce(json_agg(json_build_object('id', id, 'login', login, 'name', name, 'roles', roles, "
      "'active', active, "
      "'created', to_char(created AT TIME ZONE 'UTC', 'YYYY-MM-DD'), "
      "'last_login', to_char(last_login AT TIME ZONE 'UTC', 'YYYY-MM-DD')) "
      "ORDER BY lower(name), id), '[]'::json) "
      "FROM qv_users WHERE host = $1",
      {text_param(host)});
  if (!rows) return std::unexpected(rows.error());
  return row_cell_json(*rows, 0, 0);
}

// Sets a password without asking for the current one, and ends the account's sessions, since they
// were opened under the old one. False means that no account matched.
AccountResult<bool> set_user_password(PgConnection& connection, std::string_view host, std::int64_t user_id,
                                      std::string_view password) {
  if (!password_long_enough(password)) return std::unexpected(std::string(kShortPasswordMessage));
  auto done = update_then_sessions(
      connection, "UPDATE qv_users SET password_hash = $3 WHERE host = $1 AND id = $2 RETURNING id",
      {text_param(host), PgParam::integer(user_id), PgParam::text(hash_password(password))}, true,
      kDeleteAccountSessions, host, user_id);
  if (!done) return as_text<bool>(done.error());
  return *done;
}

// Adds the user to the tenant. An existing membership has its roles replaced, not merged, and is
// switched on again. Roles are checked before the database is used, and a user id missing from
// qv_users fails on the foreign key.
AccountResult<void> upsert_membership(PgConnection& connection, std::int64_t user_id, std::int64_t tenant,
                                      const std::vector<std::string>& roles) {
  if (auto bad = bad_role_message(roles)) return std::unexpected(std::move(*bad));
  if (auto made = ensure_account_tables(connection); !made) return as_text<void>(made.error());
  auto done = execute_statement(connection,
                                "INSERT INTO qv_memberships (user_id, tenant, roles) VALUES ($1, $2, "
                                "ARRAY(SELECT jsonb_array_elements_text($3::jsonb))) "
                                "ON CONFLICT (user_id, tenant) DO UPDATE SET roles = EXCLUDED.roles, active = true",
                                {PgParam::integer(user_id), PgParam::integer(tenant), PgParam::text(roles_json(roles))});
  if (!done) return as_text<void>(done.error());
  return {};
}

// Sessions hold their own copy of name and roles, so this refreshes them rather than ending them,
// and signed-in users keep working with the new roles. The copy is read from the account row just
// updated. Sessions with proxy_by set keep what they have.
AccountResult<bool> update_user_name_roles(PgConnection& connection, std::string_view host, std::int64_t user_id,
                                           std::string_view name, const std::vector<std::string>& roles) {
  if (auto bad = bad_role_message(roles)) return std::unexpected(std::move(*bad));
  auto trimmed = checked_account_name(name);
  if (!trimmed) return std::unexpected(std::string(kBadNameMessage));
  auto done = update_then_sessions(
      connection,
      "UPDATE qv_users SET name = $3, roles = ARRAY(SELECT jsonb_array_elements_text($4::jsonb)) "
      "WHERE host = $1 AND id = $2 RETURNING id",
      {text_param(host), PgParam::integer(user_id), PgParam::text(std::move(*trimmed)), PgParam::text(roles_json(roles))},
      true,
      "UPDATE qv_sessions s SET roles = u.roles, user_name = u.name FROM qv_users u "
      "WHERE u.id = s.user_id AND u.host = $1 AND s.host = $1 AND s.user_id = $2 AND s.proxy_by IS NULL",
      host, user_id);
  if (!done) return as_text<bool>(done.error());
  return *done;
}

// False covers three cases: no active account, a wrong current password, and a password changed by
// someone else during the check. A new password that is too short or equal to the current one is a
// refusal with a message, found before a connection is borrowed.
std::expected<bool, OwnPasswordFailure> change_own_password(ConnectionLender& lender, std::string_view host,
                                                            std::int64_t user_id, std::string_view current,
                                                            std::string_view new_password) {
  if (!password_long_enough(new_password)) {
    return std::unexpected(PasswordRefusal{std::string(kShortPasswordMessage)});
  }
  if (new_password == current) return std::unexpected(PasswordRefusal{std::string(kSamePasswordMessage)});
  auto connection = lender.borrow();
  if (!connection) return std::unexpected(connection.error());
  auto rows = query_with_params(**connection, "SELECT password_hash FROM qv_users WHERE id = $1 AND host = $2 AND active",
                                {PgParam::integer(user_id), text_param(host)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return false;
  // The check and the new hash run without a connection.
  lender.give_back();
  const Json stored = row_cell_json(*rows, 0, 0);
  const std::string hash = stored.is_string() ? stored.get<std::string>() : std::string();
  if (!verify_password(hash, current)) return false;
  const std::string new_hash = hash_password(new_password);
  connection = lender.borrow();
  if (!connection) return std::unexpected(connection.error());
  // Applies only while the stored hash is the one verified above. Of two changes that start from
  // the same password, the first to commit wins and the second matches no row.
  auto done = query_with_params(**connection,
                                "UPDATE qv_users SET password_hash = $1 WHERE id = $2 AND password_hash = $3 "
                                "AND active RETURNING id",
                                {PgParam::text(new_hash), PgParam::integer(user_id), PgParam::text(hash)});
  if (!done) return std::unexpected(done.error());
  return !done->rows.empty();  // none: the password was changed meanwhile
}

std::expected<bool, OwnPasswordFailure> change_own_password(PgConnection& connection, std::string_view host,
                                                            std::int64_t user_id, std::string_view current,
                                                            std::string_view new_password) {
  OneConnection one(connection);
  return change_own_password(one, host, user_id, current, new_password);
}

// Reads active accounts whose host starts with "@" and drops that sign, so "@shop" gives "shop"
// and "@" alone gives an empty host. The host "@" needs the role node_admin and the others need
// site_admin.
PgResult<std::vector<LegacyAdminRow>> read_legacy_admin_rows(PgConnection& connection) {
  auto rows = query_with_params(
      connection,
      "SELECT coalesce(json_agg(json_build_array(substr(host, 2), login, name, password_hash, "
      "to_char(created AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')) ORDER BY id), '[]'::json) "
      "FROM qv_users WHERE host LIKE '@%' AND active "
      "AND ((host = '@' AND 'node_admin' = ANY (roles)) OR (host <> '@' AND 'site_admin' = ANY (roles)))",
      {});
  if (!rows) return std::unexpected(rows.error());
  std::vector<LegacyAdminRow> out;
  const Json cell = row_cell_json(*rows, 0, 0);
  if (!cell.is_array()) return out;
  for (const Json& element : cell) {
    // Anything missing or not text becomes an empty string. The five indexes follow the order of
    // json_build_array, so the two must change together.
    const auto text_at = [&](std::size_t i) {
      if (!element.is_array() || i >= element.size() || !element[i].is_string()) return std::string();
      return element[i].get<std::string>();
    };
    out.push_back({text_at(0), text_at(1), text_at(2), text_at(3), text_at(4)});
  }
  return out;
}

// Removes every account with such a host, including those read_legacy_admin_rows leaves out for
// being inactive or lacking the role, so read before deleting. qv_sessions has no foreign key to
// qv_users and needs its own DELETE, while memberships go by cascade.
PgResult<void> delete_legacy_admin_rows(PgConnection& connection) {
  if (auto s = execute_statement(connection, "DELETE FROM qv_sessions WHERE host LIKE '@%'", {}); !s) {
    return std::unexpected(s.error());
  }
  if (auto u = execute_statement(connection, "DELETE FROM qv_users WHERE host LIKE '@%'", {}); !u) {
    return std::unexpected(u.error());
  }
  return {};
}

// Looks the account up afresh; one that is switched off or belongs to another host gives the same
// empty result as an unknown id.
PgResult<std::optional<SiteUser>> site_user_by_id(PgConnection& connection, std::string_view host,
                                                  std::int64_t user_id) {
  auto rows = query_with_params(
      connection, "SELECT id, name, tenant, array_to_json(roles) FROM qv_users WHERE id = $1 AND host = $2 AND active",
      {PgParam::integer(user_id), text_param(host)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->rows.empty()) return std::nullopt;
  SiteUser user = site_user_from_row(*rows, 0);
  user.id = user_id;
  return user;
}

// Creates the account, or takes over the one with the same host and login: password, name, tenant
// and roles are replaced and it is switched on again. The login, password and role checks come
// first, so bad input costs neither a hash nor a database call.
AccountResult<std::int64_t> upsert_site_user(PgConnection& connection, std::string_view host, std::string_view login,
                                             std::string_view password, std::string_view name,
                                             std::optional<std::int64_t> tenant,
                                             const std::vector<std::string>& roles) {
  auto normalized = normalize_login(login);
  if (!normalized) return std::unexpected(std::string(kBadLoginMessage));
  if (!password_long_enough(password)) return std::unexpected(std::string(kShortPasswordMessage));
  if (auto bad = bad_role_message(roles)) return std::unexpected(std::move(*bad));
  if (auto made = ensure_account_tables(connection); !made) return as_text<std::int64_t>(made.error());
  auto rows = query_with_params(
      connection,
      "INSERT INTO qv_users (host, login, password_hash, name, tenant, roles) "
      "VALUES ($1, $2, $3, $4, $5, ARRAY(SELECT jsonb_array_elements_text($6::jsonb))) "
      "ON CONFLICT (host, login) DO UPDATE SET password_hash = EXCLUDED.password_hash, name = EXCLUDED.name, "
      "tenant = EXCLUDED.tenant, roles = EXCLUDED.roles, active = true "
      "RETURNING id",
      {text_param(host), PgParam::text(std::move(*normalized)), PgParam::text(hash_password(password)),
       text_param(name), tenant ? PgParam::integer(*tenant) : PgParam::null(), PgParam::text(roles_json(roles))});
  if (!rows) return as_text<std::int64_t>(rows.error());
  // RETURNING gives the id for an insert and for an update alike, so a replaced account keeps its
  // id and its memberships.
  auto id = whole_number(row_cell_json(*rows, 0, 0));
  if (!id) return std::unexpected(std::string(kNoIdMessage));
  // A replaced account's sessions were signed in with the password that was just replaced.
  if (auto ended = execute_statement(connection, kDeleteAccountSessions, {text_param(host), PgParam::integer(*id)});
      !ended) {
    return as_text<std::int64_t>(ended.error());
  }
  return *id;
}

}  // namespace qv
