// The node's database pools: the shared pool of the node's own connection, the pools that
// hosts with a connection of their own share by equal settings, and the registered list whose
// outboxes the mail thread drains; the check a pool gets right after it is made.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvserver/src/config/addresses.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/pg/pool.hpp"

namespace qv {

class Node;

// Lock order: `by_connection_mu` before the registered pools' lock.
struct NodePools {
  std::shared_ptr<PgPool> shared;  // the node's own connection; none without one
  std::mutex by_connection_mu;
  std::vector<std::pair<ConnectionSettings, std::shared_ptr<PgPool>>> by_connection;
  const std::shared_ptr<RegisteredPools> registered = std::make_shared<RegisteredPools>();
};

// "{host}:{port}/{database}".
std::string database_label(const ConnectConfig& config);

// Pools over `connection`: idle limit 300 s, the connection's pool size (0 counts as 1), and
// `log` told when the database is reachable again after failed openings.
std::shared_ptr<PgPool> new_node_pool(const ConnectionSettings& connection, std::shared_ptr<EventLog> log);

// The node's pools, with the shared pool registered when the settings name a connection.
std::shared_ptr<NodePools> make_node_pools(const std::optional<ConnectionSettings>& connection,
                                           std::shared_ptr<EventLog> log);

// Borrows one connection (at most 10 s), makes the account tables on it, and logs
// "db.connected" with the server's version, or "db.unavailable" with the error; `host` names
// the host whose pool it is. Never fails.
void connect_node_database(const Node& node, const std::shared_ptr<PgPool>& pool,
                           std::optional<std::string_view> host);

// Brings the administrator rows of the old layout (hosts "@" and "@<site>" of the accounts
// table) from the shared pool's database into the node's store, keeping a store row that is
// already there, and then deletes them from the database; logs "store.imported" with the number
// of rows, or "store.import_failed". Nothing is deleted unless every row is in the store. No
// connection, no readable rows, or none at all: nothing happens and nothing is logged. Needs the
// shared pool and the store; never fails.
void move_legacy_admins(const Node& node);

// The pool a host's handlers use: the node's shared pool for a host without a connection of
// its own, else the pool of equal settings, made (and checked) on first use. A new pool
// replaces, in both lists, the entries that reach the same database; hosts that hold those
// keep them until they stop.
std::shared_ptr<PgPool> host_database_pool(const Node& node, const HostSettings& settings);

}  // namespace qv
