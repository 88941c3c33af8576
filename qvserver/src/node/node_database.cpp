#include "qvserver/src/node/node_database.hpp"

#include <algorithm>
#include <chrono>

#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 300s;
constexpr auto kCheckWait = 10s;

}  // namespace

std::shared_ptr<PgPool> new_node_pool(const ConnectionSettings& connection) {
  return make_pg_pool(connection.connect, kIdleLimit, static_cast<std::size_t>(connection.pool));
}

std::shared_ptr<NodePools> make_node_pools(const std::optional<ConnectionSettings>& connection) {
  auto pools = std::make_shared<NodePools>();
  if (connection) {
    pools->shared = new_node_pool(*connection);
    pools->registered->pools.push_back(pools->shared);
  }
  return pools;
}

std::string pool_label(const PgPool& pool) {
  const ConnectConfig& c = pool.config();
  return c.host + ":" + std::to_string(c.port) + "/" + c.database;
}

void connect_node_database(const Node& node, const std::shared_ptr<PgPool>& pool,
                           std::optional<std::string_view> host) {
  const std::string label = pool_label(*pool);
  const std::string host_name = host ? std::string(*host) : std::string();
  auto borrowed = get_pooled_connection(pool, kCheckWait);
  // The accounts tables are made here once the accounts are part of the server; until then the
  // check is the borrow alone.
  if (!borrowed) {
    log_node_event(*node.log, LogLevel::warn, "db.unavailable",
                   "database " + label + " unavailable: " + borrowed.error().message, host_name,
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

std::shared_ptr<PgPool> host_database_pool(const Node& node, const HostSettings& settings) {
  NodePools& pools = *node.pools;
  if (!settings.connection) return pools.shared;
  const ConnectionSettings& wanted = *settings.connection;
  // Held through the check, so that two starts never make two pools of one setting.
  std::lock_guard lock(pools.by_connection_mu);
  for (const auto& [connection, pool] : pools.by_connection)
    if (same_connection(connection, wanted)) return pool;
  auto pool = new_node_pool(wanted);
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
