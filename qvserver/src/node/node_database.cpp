/*
 * Makes the node's PostgreSQL pools and decides when they may be used. A new pool isn't ready
 * until a check has opened a connection outside it, made the account tables and handed that
 * connection over through `check_passed`. The check runs once on the caller's thread, or on a
 * background thread that repeats it until it passes or is aborted. Hosts get their pool from
 * `host_database_pool`, which makes it, starts its check and drops older entries for the same
 * database. Background checks hold the node by reference, so `end_database_checks` must run before
 * the node goes away.
 */
#include "qvserver/src/node/node_database.hpp"

#include <algorithm>
#include <chrono>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "platform/thread.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 300s;
// Used for the borrow in `move_legacy_admins`; the checks open their own connection and don't wait
// on the pool.
constexpr auto kCheckWait = 10s;
constexpr auto kCheckRetry = 2s;

}  // namespace

std::string database_label(const ConnectConfig& config) {
  return config.host + ":" + std::to_string(config.port) + "/" + config.database;
}

std::shared_ptr<PgPool> new_node_pool(const ConnectionSettings& connection, std::shared_ptr<EventLog> log) {
  auto pool = make_pg_pool(connection.connect, kIdleLimit, static_cast<std::size_t>(connection.pool), {},
                           PgPoolLog{std::move(log), database_label(connection.connect)});
  pool->begin_check();  // ready once its first check passed
  return pool;
}

std::shared_ptr<NodePools> make_node_pools(const std::optional<ConnectionSettings>& connection,
                                           std::shared_ptr<EventLog> log) {
  auto pools = std::make_shared<NodePools>();
  if (connection) {
    pools->shared = new_node_pool(*connection, std::move(log));
    // Needs no lock: nobody else holds the new object yet.
    pools->registered->pools.push_back(pools->shared);
  }
  return pools;
}

namespace {

// One check: a connection of the check's own (so that an abort reaches its socket), the
// account tables made on it. The connection passed when this answers it.
PgResult<PgConnection> check_once(const PgPool& pool, PgAbort* abort) {
  auto opened = open_connection(pool.config(), abort);
  // A failed open passes its error on as the result of this step, so the one test of `tables`
  // below covers both.
  PgResult<void> tables = opened ? ensure_account_tables(*opened) : PgResult<void>(std::unexpected(opened.error()));
  // The connection outlives the check once the pool has it, so the abort must let go of it first;
  // otherwise a later abort could reach a connection already in use.
  if (abort != nullptr) abort->unwatch();
  if (!tables) return std::unexpected(std::move(tables.error()));
  return std::move(*opened);
}

void log_unavailable(const Node& node, const std::string& label, const std::string& host, const std::string& why) {
  log_node_event(*node.log, LogLevel::warn, "db.unavailable", "database " + label + " unavailable: " + why, host,
                 {{"database", label}});
}

void log_connected(const Node& node, const std::string& label, const std::string& host, const PgConnection& c) {
  const auto version = c.server_params.find("server_version");
  const std::string version_text = version != c.server_params.end() ? version->second : std::string();
  log_node_event(*node.log, LogLevel::info, "db.connected", "database " + label + " (PostgreSQL " + version_text + ")",
                 host, {{"database", label}});
}

}  // namespace

void connect_node_database(const Node& node, const std::shared_ptr<PgPool>& pool,
                           std::optional<std::string_view> host) {
  const std::string label = database_label(pool->config());
  const std::string host_name = host ? std::string(*host) : std::string();
  // Without an abort, `end_database_checks` can't cut this check short; the caller waits for its
  // outcome.
  auto checked = check_once(*pool, nullptr);
  if (!checked) {
    pool->check_failed(checked.error().message);
    log_unavailable(node, label, host_name, checked.error().message);
    return;
  }
  // Logged before the hand-over, because the version is read from the connection that the next
  // line moves away.
  log_connected(node, label, host_name, *checked);
  pool->check_passed(std::move(*checked));
}

void check_database_later(const Node& node, std::shared_ptr<PgPool> pool, std::optional<std::string> host,
                          bool move_admins) {
  NodePools& pools = *node.pools;
  // Held to the end, so that looking for a running check and recording a new one are one step; two
  // callers can't both start a check of one pool.
  std::lock_guard lock(pools.checks_mu);
  std::vector<DatabaseCheck> ended;
  // Ended checks leave the list first, so that a pool whose last check was aborted can be checked
  // again. Their threads must be joined before they are destroyed, or the program terminates.
  std::erase_if(pools.checks, [&](DatabaseCheck& c) {
    if (!c.ended->load()) return false;
    ended.push_back(std::move(c));
    return true;
  });
  for (auto& c : ended) c.thread.join();  // ended already: at once
  for (const auto& c : pools.checks)
    if (c.pool == pool) return;
  DatabaseCheck check;
  check.pool = pool;
  // The abort and the flag are shared copies, so moving `check` into the list later doesn't
  // disturb the running thread.
  auto body = [&node, pool, abort = check.abort, ended_flag = check.ended, host_name = host.value_or(std::string()),
               move_admins] {
    const std::string label = database_label(pool->config());
    std::string told;  // the reason last logged
    while (!abort->aborted()) {
      auto checked = check_once(*pool, abort.get());
      if (abort->aborted()) break;  // the pool stays as it was: a later start checks it again
      if (checked) {
        log_connected(node, label, host_name, *checked);
        pool->check_passed(std::move(*checked));
        // Comes after `check_passed`, since the move borrows from the shared pool, whose borrows
        // fail until it is ready.
        if (move_admins && node.store) move_legacy_admins(node);
        break;
      }
      const std::string why = checked.error().message;
      pool->check_failed(why);
      // Only a changed reason is logged: failures "a", "a", "b" give two events, though each one
      // updates the pool.
      if (why != told) log_unavailable(node, label, host_name, why);
      told = why;
      if (abort->wait_aborted(kCheckRetry)) break;
    }
    // Must stay the last step: whoever sees the flag joins this thread while holding `checks_mu`,
    // and should not have to wait for more work.
    ended_flag->store(true);
  };
  auto thread = platform::spawn_thread("db-check", std::move(body));
  if (!thread) {
    // No check is recorded here, so a later call for this pool isn't turned away and can try
    // again.
    const std::string why = "its check can't start: " + thread.error().one_line();
    pool->check_failed(why);
    log_unavailable(node, database_label(pool->config()), host.value_or(std::string()), why);
    return;
  }
  check.thread = std::move(*thread);
  pools.checks.push_back(std::move(check));
}

void end_database_checks(NodePools& pools) {
  std::vector<DatabaseCheck> checks;
  {
    // The list is emptied under the lock but joined outside it, so slow threads don't block others
    // that need `checks_mu`.
    std::lock_guard lock(pools.checks_mu);
    checks.swap(pools.checks);
  }
  // All are aborted before the first join, so the wait is about that of the slowest check, not the
  // sum of them.
  for (auto& c : checks) c.abort->abort();
  for (auto& c : checks) c.thread.join();
}

std::optional<std::string> database_not_ready(const PgPool& pool) {
  const PgPoolCheck check = pool.check_state();
  const std::string label = database_label(pool.config());
  switch (check.state) {
    case PgPoolState::ready: return std::nullopt;
    case PgPoolState::checking: return "database " + label + " hasn't answered yet; its page calls answer 503";
    case PgPoolState::unavailable:
      return "database " + label + " unavailable: " + check.reason + "; its page calls answer 503";
  }
  return std::nullopt;
}

namespace {

// Writes one legacy row into the store unless the store has it already.
Result<void> bring_admin_row(const NodeStore& store, const LegacyAdminRow& row) {
  if (!row.site.empty()) {
    auto present = get_site_admin(store, row.site, row.login);
    if (!present) return std::unexpected(std::move(present.error()));
    // The store's row wins over the old one, which also lets an import that broke off be run again
    // without overwriting anything.
    if (*present) return {};
    auto put = put_site_admin(store, row.site, row.login, row.name, row.password_hash, row.created);
    if (!put) return std::unexpected(std::move(put.error()));
    return {};
  }
  // A console administrator has no name of its own in the store.
  auto present = get_node_admin(store, row.login);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  return put_node_admin(store, row.login, row.password_hash, row.created);
}

}  // namespace

void move_legacy_admins(const Node& node) {
  if (!node.pools->shared || !node.store) return;
  auto borrowed = get_pooled_connection(node.pools->shared, kCheckWait);
  if (!borrowed) return;
  auto rows = read_legacy_admin_rows(borrowed->connection());
  if (!rows || rows->empty()) return;
  std::size_t count = 0;
  for (const LegacyAdminRow& row : *rows) {
    ++count;
    // The first failure ends the import before the delete below. Rows already written stay in the
    // store, and the next run skips them.
    if (!bring_admin_row(*node.store, row)) {
      log_node_event(*node.log, LogLevel::error, "store.import_failed",
                     "the administrators in the database couldn't all be brought into the node's store; they are "
                     "left where they are");
      return;
    }
  }
  // If this fails the rows exist in both places; the next run finds them in the store and only
  // tries the delete again.
  if (auto deleted = delete_legacy_admin_rows(borrowed->connection()); !deleted) {
    log_node_event(*node.log, LogLevel::warn, "store.import_failed",
                   "the administrators are in the node's store, but their old rows couldn't be removed from the "
                   "database: " +
                       deleted.error().message);
    return;
  }
  // The count includes rows the store already had: three old rows of which one was present are
  // reported as 3.
  log_node_event(*node.log, LogLevel::info, "store.imported",
                 std::to_string(count) + " administrator account(s) brought from the database into the node's store");
}

std::shared_ptr<PgPool> host_database_pool(const Node& node, const HostSettings& settings) {
  NodePools& pools = *node.pools;
  if (!settings.connection) return pools.shared;
  const ConnectionSettings& wanted = *settings.connection;
  // Held while the pool is made, so that two starts never make two pools of one setting.
  std::lock_guard lock(pools.by_connection_mu);
  for (const auto& [connection, pool] : pools.by_connection)
    if (same_connection(connection, wanted)) {
      // Covers a pool whose check was ended before it passed; when a check is still running, the
      // call does nothing.
      if (!pool->ready()) check_database_later(node, pool, settings.name);
      return pool;
    }
  auto pool = new_node_pool(wanted, node.log);
  check_database_later(node, pool, settings.name);
  {
    std::lock_guard registered(pools.registered->mu);
    const DatabaseIdentity identity = database_identity(wanted.connect);
    auto& list = pools.registered->pools;
    // Gets here when the settings differ from every entry but may reach the same database. The old
    // pool leaves both lists together, so that the mail thread doesn't drain one database's outbox
    // through two pools. Both locks are held for this, taken in the order `NodePools` sets.
    std::erase_if(pools.by_connection, [&](const auto& entry) {
      if (database_identity(entry.first.connect) != identity) return false;
      std::erase(list, entry.second);
      return true;
    });
    pools.by_connection.emplace_back(wanted, pool);
    list.push_back(pool);
  }
  return pool;
}

}  // namespace qv
