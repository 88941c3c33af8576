#include "qvserver/src/node/node_database.hpp"

#include <algorithm>
#include <chrono>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 300s;
constexpr auto kCheckWait = 10s;

}  // namespace

std::string database_label(const ConnectConfig& config) {
  return config.host + ":" + std::to_string(config.port) + "/" + config.database;
}

std::shared_ptr<PgPool> new_node_pool(const ConnectionSettings& connection, std::shared_ptr<EventLog> log) {
  return make_pg_pool(connection.connect, kIdleLimit, static_cast<std::size_t>(connection.pool), {},
                      PgPoolLog{std::move(log), database_label(connection.connect)});
}

std::shared_ptr<NodePools> make_node_pools(const std::optional<ConnectionSettings>& connection,
                                           std::shared_ptr<EventLog> log) {
  auto pools = std::make_shared<NodePools>();
  if (connection) {
    pools->shared = new_node_pool(*connection, std::move(log));
    pools->registered->pools.push_back(pools->shared);
  }
  return pools;
}

void connect_node_database(const Node& node, const std::shared_ptr<PgPool>& pool,
                           std::optional<std::string_view> host) {
  const std::string label = database_label(pool->config());
  const std::string host_name = host ? std::string(*host) : std::string();
  auto borrowed = get_pooled_connection(pool, kCheckWait);
  PgResult<void> tables = borrowed ? ensure_account_tables(borrowed->connection())
                                   : PgResult<void>(std::unexpected(borrowed.error()));
  if (!tables) {
    if (borrowed) borrowed->return_pooled_connection();
    log_node_event(*node.log, LogLevel::warn, "db.unavailable",
                   "database " + label + " unavailable: " + tables.error().message, host_name,
                   {{"database", label}});
    return;
  }
  const auto& params = borrowed->connection().server_params;
  const auto version = params.find("server_version");
  const std::string version_text = version != params.end() ? version->second : std::string();
  borrowed->return_pooled_connection();
  log_node_event(*node.log, LogLevel::info, "db.connected", "database " + label + " (PostgreSQL " + version_text + ")",
                 host_name, {{"database", label}});
}

namespace {

// Writes one legacy row into the store unless the store has it already.
Result<void> bring_admin_row(const NodeStore& store, const LegacyAdminRow& row) {
  if (!row.site.empty()) {
    auto present = get_site_admin(store, row.site, row.login);
    if (!present) return std::unexpected(std::move(present.error()));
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
    if (!bring_admin_row(*node.store, row)) {
      log_node_event(*node.log, LogLevel::error, "store.import_failed",
                     "the administrators in the database couldn't all be brought into the node's store; they are "
                     "left where they are");
      return;
    }
  }
  if (auto deleted = delete_legacy_admin_rows(borrowed->connection()); !deleted) {
    log_node_event(*node.log, LogLevel::warn, "store.import_failed",
                   "the administrators are in the node's store, but their old rows couldn't be removed from the "
                   "database: " +
                       deleted.error().message);
    return;
  }
  log_node_event(*node.log, LogLevel::info, "store.imported",
                 std::to_string(count) + " administrator account(s) brought from the database into the node's store");
}

std::shared_ptr<PgPool> host_database_pool(const Node& node, const HostSettings& settings) {
  NodePools& pools = *node.pools;
  if (!settings.connection) return pools.shared;
  const ConnectionSettings& wanted = *settings.connection;
  // Held through the check, so that two starts never make two pools of one setting.
  std::lock_guard lock(pools.by_connection_mu);
  for (const auto& [connection, pool] : pools.by_connection)
    if (same_connection(connection, wanted)) return pool;
  auto pool = new_node_pool(wanted, node.log);
  connect_node_database(node, pool, settings.name);
  {
    std::lock_guard registered(pools.registered->mu);
    const DatabaseIdentity identity = database_identity(wanted.connect);
    auto& list = pools.registered->pools;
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
