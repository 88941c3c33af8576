// The node: what lives across starts and stops (the settings, the node store, the factories,
// the event log, the reload request) and the running state that `start_node` builds from the
// settings and `stop_node` ends with a drain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/data/outbox/outbox_pass.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/src/node/host_runtime.hpp"
#include "qvserver/src/node/listeners.hpp"
#include "qvserver/src/node/node_database.hpp"
#include "qvserver/src/siteadmin/admin_sessions.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

// Set by a site administration that changed a site's settings; taken by the reload thread.
class ReloadRequest {
 public:
  void set();
  // Waits at most `timeout` for the request; answers whether it was set, and clears it.
  bool take(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A started node; owned by the node's running field.
struct RunningNode {
  NodeSettings settings;  // the start's copy
  std::string node_id;    // "unknown" when it couldn't be read
  std::shared_ptr<NodeFront> front;
  std::unordered_map<std::string, std::shared_ptr<HostMetrics>> metrics;  // kept across restarts
  std::map<std::string, std::shared_ptr<HostRuntime>> hosts;
  std::map<std::string, std::string> failed;  // name to the full error text of its last start
  std::set<std::string> stopped;
  ListenerTable listeners;
  // Set during a start: the listeners it binds wait for their hosts before they take connections.
  bool hold_new_listeners = false;
  std::chrono::system_clock::time_point started;
  // The thread `mail`, which ends on the front's stop flag; none when it couldn't be started.
  std::optional<MailThread> mail;
};

class Node {
 public:
  Node(NodeSettings node_settings, std::shared_ptr<EventLog> event_log);
  // Dropping the last holder stops a running node as `stop_node` does.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const NodeSettings settings;
  std::optional<NodeStore> store;  // none when node.db couldn't be opened
  // Replaceable before the node is shared; default: the host's static files.
  HostHandlerFactory host_handler_factory = static_host_handler;
  MiddlewareFactory middleware_factory;  // none by default
  ProgramStarter program_starter;        // none: `start_supervisor`
  ThreadSpawner pool_spawner;            // makes the hosts' pool threads; none: the platform's
  ListenBinder listen_binder;            // binds the listeners' sockets; none: the platform's
  // Asked before each host of a start: true cuts the start short (a stop came meanwhile), and
  // the hosts not started yet are left out. None: a start always starts every host.
  std::function<bool()> start_cut_short;
  // The cgroup below which the node keeps its programs' jobs; empty: the server's own. Tests
  // give a folder of their own, or one where no job can be made.
  std::filesystem::path job_cgroup;
  const std::shared_ptr<EventLog> log;
  const std::shared_ptr<ReloadRequest> reload = std::make_shared<ReloadRequest>();
  // The site administration's sign-ins, one-time entry codes and failed sign-ins of logins
  // without a site administrator on the host, shared by every host's administration and kept
  // across host restarts and reloads.
  const std::shared_ptr<AdminSessionTable> admin_sessions = std::make_shared<AdminSessionTable>();
  const std::shared_ptr<EntryCodeTable> entry_codes = std::make_shared<EntryCodeTable>();
  const std::shared_ptr<FailureTable> admin_logins = std::make_shared<FailureTable>(kAdminSignInsPerLogin);
  // The shared pool (when the settings name a connection), the hosts' pools and the registered list.
  const std::shared_ptr<NodePools> pools = make_node_pools(settings.connection, log);

  // Runs `f` with the running node (null when the node isn't running) under the running lock.
  template <class F>
  auto with_running(F&& f) {
    std::lock_guard lock(running_mu_);
    return f(running_ ? &*running_ : static_cast<RunningNode*>(nullptr));
  }

  // The life-cycle lock, held for a whole start, host action or reload; whoever takes both
  // locks takes this one first.
  [[nodiscard]] std::unique_lock<std::mutex> lifecycle_lock() { return std::unique_lock(lifecycle_mu_); }

  // Held across a whole site creation or removal, so that they run one at a time and a
  // creation's clean-up takes away only what it made itself; taken before the life-cycle lock.
  // Status reads and host actions never take it.
  [[nodiscard]] std::unique_lock<std::mutex> site_operations_lock() { return std::unique_lock(site_operations_mu_); }

 private:
  friend Result<void> start_node(Node& node);
  friend bool stop_node(Node& node, std::chrono::seconds drain);

  std::mutex site_operations_mu_;
  std::mutex lifecycle_mu_;  // the order of starts and reloads
  std::mutex running_mu_;
  std::optional<RunningNode> running_;
};

// Where the hosts' programs of a starting node get their jobs. First ends what servers of this
// node that are gone left running ("supervisor.leftover", one event a run folder), then makes
// the node's folder; none when it can't, which is logged once ("supervisor.no_job").
std::shared_ptr<platform::ProgramJobs> open_program_jobs(const Node& node, std::string_view node_id);

// Builds the node from the settings; a node.db that can't be opened is logged
// ("store.unavailable") and left out.
std::shared_ptr<Node> open_node_store(NodeSettings settings, std::shared_ptr<EventLog> log);

// Sets the node's reload request and wakes its waiter.
void request_reload(Node& node);

// Builds the front, binds every host's plain addresses, starts the hosts, and keeps the result
// unless the settings name hosts and none started or no listener is left. A host none of whose
// addresses can be bound is a failed host, with the first listener error as its error; when
// every host failed so, "nothing could be served: no address could be bound". Each address that
// can't be bound is tried and logged ("listen.failed") once.
Result<void> start_node(Node& node);

// Takes the running node out and stops it with a drain of 10 s (tests give a shorter one); true
// when nothing was running or every busy connection finished within the drain.
bool stop_node(Node& node, std::chrono::seconds drain = std::chrono::seconds(10));

// Stops a running node: the front, the listeners in key order, the hosts in name order, then
// one drain deadline for the connection pool and every host pool. The mail thread is joined
// when it ends by that deadline (or within 2 s, when less is left); one still in a pass is
// left to end on its own.
bool stop_running_node(RunningNode running, std::chrono::seconds drain);

}  // namespace qv
