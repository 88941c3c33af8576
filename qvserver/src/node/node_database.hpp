// The node's database pools: the shared pool of the node's own connection, the pools that
// hosts with a connection of their own share by equal settings, and the registered list whose
// outboxes the mail thread drains; the check a pool gets right after it is made.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qvserver/src/config/addresses.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/pg/pool.hpp"

namespace qv {

class Node;

// One pool's check running in the background on a thread "db-check": the thread, the abort that
// ends it, and whether it has ended.
struct DatabaseCheck {
  std::shared_ptr<PgPool> pool;
  std::shared_ptr<PgAbort> abort = std::make_shared<PgAbort>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

// Lock order: `by_connection_mu` before the registered pools' lock, and both before `checks_mu`.
struct NodePools {
  std::shared_ptr<PgPool> shared;  // the node's own connection; none without one
  std::mutex by_connection_mu;
  std::vector<std::pair<ConnectionSettings, std::shared_ptr<PgPool>>> by_connection;
  const std::shared_ptr<RegisteredPools> registered = std::make_shared<RegisteredPools>();
  std::mutex checks_mu;
  std::vector<DatabaseCheck> checks;  // those that ended are joined at the next start of one
};

// "{host}:{port}/{database}".
std::string database_label(const ConnectConfig& config);

// Pools over `connection`: idle limit 300 s, the connection's pool size (0 counts as 1), and
// `log` told when the database is reachable again after failed openings; not ready until a
// check passes.
std::shared_ptr<PgPool> new_node_pool(const ConnectionSettings& connection, std::shared_ptr<EventLog> log);

// The node's pools, with the shared pool registered when the settings name a connection.
std::shared_ptr<NodePools> make_node_pools(const std::optional<ConnectionSettings>& connection,
                                           std::shared_ptr<EventLog> log);

// Checks the pool once, on the caller's thread: opens a connection of its own, makes the
// account tables on it and gives it to the pool, which is then ready; logs "db.connected" with
// the server's version, or "db.unavailable" with the error (and marks the pool unavailable);
// `host` names the host whose pool it is. Never fails.
void connect_node_database(const Node& node, const std::shared_ptr<PgPool>& pool,
                           std::optional<std::string_view> host);

// Checks the pool in the background, on a thread "db-check" of its own, so that nobody waits
// on a database that doesn't answer: until a check passes, the pool is not ready and its borrows
// fail at once. A check that fails is logged ("db.unavailable", again only when its reason
// changes) and tried again every 2 s until one passes ("db.connected"); with `move_admins`, the
// administrator rows of the old layout are then moved. Nothing when a check of that pool runs
// already. The thread can be ended at any time by `end_database_checks`, even in a read.
void check_database_later(const Node& node, std::shared_ptr<PgPool> pool, std::optional<std::string> host,
                          bool move_admins = false);

// Ends every background check (a connect or read in progress is cut off) and waits for their
// threads. A pool whose check was ended so stays not ready; the next start checks it again.
void end_database_checks(NodePools& pools);

// The reason page calls can't use the pool yet, for the host's status; none once it is ready.
std::optional<std::string> database_not_ready(const PgPool& pool);

// Brings the administrator rows of the old layout (hosts "@" and "@<site>" of the accounts
// table) from the shared pool's database into the node's store, keeping a store row that is
// already there, and then deletes them from the database; logs "store.imported" with the number
// of rows, or "store.import_failed". Nothing is deleted unless every row is in the store. No
// connection, no readable rows, or none at all: nothing happens and nothing is logged. Needs the
// shared pool and the store; never fails.
void move_legacy_admins(const Node& node);

// The pool a host's handlers use: the node's shared pool for a host without a connection of
// its own, else the pool of equal settings, made on first use and checked in the background
// (again when an earlier check of it was ended before it passed). A new pool
// replaces, in both lists, the entries that reach the same database; hosts that hold those
// keep them until they stop.
std::shared_ptr<PgPool> host_database_pool(const Node& node, const HostSettings& settings);

}  // namespace qv
