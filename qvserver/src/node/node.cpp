#include "qvserver/src/node/node.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "qvserver/src/node/node_database.hpp"
#include "qvserver/src/node/node_log.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

void ReloadRequest::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool ReloadRequest::take(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return set_; });
  return std::exchange(set_, false);
}

Node::Node(NodeSettings node_settings, std::shared_ptr<EventLog> event_log)
    : settings(std::move(node_settings)), log(std::move(event_log)) {
  auto opened = open_node_db(settings.server_root / "node.db");
  if (opened) {
    store = std::move(*opened);
  } else {
    log_node_event(*log, LogLevel::error, "store.unavailable",
                   "the node's own store can't be used: " + opened.error().one_line() +
                       "; nobody can sign in as an administrator");
  }
}

Node::~Node() {
  (void)stop_node(*this);
}

std::shared_ptr<Node> open_node_store(NodeSettings settings, std::shared_ptr<EventLog> log) {
  return std::make_shared<Node>(std::move(settings), std::move(log));
}

void request_reload(Node& node) {
  node.reload->set();
}

Result<void> start_node(Node& node) {
  // 1.-3. Both locks, life-cycle first; a running node stays as it is.
  std::lock_guard lifecycle(node.lifecycle_mu_);
  std::lock_guard lock(node.running_mu_);
  if (node.running_) return fail("the node is already running");
  const NodeSettings& settings = node.settings;

  // 4. The front.
  auto front = std::make_shared<NodeFront>();
  front->access = settings.access;
  front->log = node.log;
  auto pool = new_thread_pool(settings.defaults.workers, settings.defaults.queue);
  if (!pool) return fail(std::move(pool.error()));
  front->pool = std::move(*pool);
  front->per_client_limit = settings.defaults.connections;
  front->client_waits = std::make_shared<ClientWaitPlaces>(settings.waiting_clients);
  auto hello = client_hello_front_config();
  if (!hello) return fail(std::move(hello.error()));
  front->client_hello = std::move(*hello);
  front->bind_listener = node.listen_binder;

  // 5.-6. The node ID and the running node.
  auto id = read_node_id(settings);
  RunningNode running;
  running.settings = settings;
  running.node_id = id ? *id : "unknown";
  running.front = front;
  running.started = std::chrono::system_clock::now();

  // 7.
  Json names = Json::array();
  for (const auto& h : settings.hosts) names.push_back(h.name);
  log_node_event(*node.log, LogLevel::info, "node.starting",
                 "node " + settings.node_name + " (" + running.node_id + ") starting " +
                     std::to_string(settings.hosts.size()) + " host(s)",
                 {}, {{"node_name", settings.node_name}, {"hosts", std::move(names)}});
  // Before any program runs: what servers of this node that are gone left running ends first.
  front->jobs = open_program_jobs(node, running.node_id);

  // 8. The node's own database, and then the administrator rows of the old layout moved into
  // the store: in the background, so that no address waits on a database that doesn't answer.
  if (node.pools->shared) check_database_later(node, node.pools->shared, std::nullopt, true);

  // 9. The mail thread drains every registered pool's outbox until the front stops; without
  // usable mail settings it only expires and cleans up. A thread that can't start is no error.
  auto mail = start_mail_thread(node.pools->registered, make_mail_setup(settings.mail, *node.log), node.log,
                                front->stop);
  if (mail) running.mail = std::move(*mail);

  // 10. Every host's plain addresses. One that can't be bound is tried (and logged) once: its
  // failure is kept for the installs below. No listener bound by this start takes a connection
  // before every host that names its address has started (or failed): a request meanwhile would
  // find its host missing, and get the 421 or the default host instead. Until then the
  // connections wait in the sockets' backlogs.
  running.hold_new_listeners = true;
  std::map<ListenerKey, std::size_t, ListenerKeyLess> last_named;  // the last host of each address
  for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
    for (const auto& a : settings.hosts[i].http) last_named[{a, false}] = i;
    for (const auto& a : settings.hosts[i].https) last_named[{a, true}] = i;
  }
  const auto open_served = [&](std::size_t done) {
    for (const auto& [key, listener] : running.listeners) {
      if (listener->is_open()) continue;
      if (const auto it = last_named.find(key); it != last_named.end() && it->second > done) continue;
      if (listener->with_hosts([](const ListenerHosts& h) { return !h.hosts.empty(); })) listener->open();
    }
  };
  BindFailures bind_failures;
  for (const auto& h : settings.hosts)
    for (const auto& a : h.http) {
      const ListenerKey key{a, false};
      if (bind_failures.contains(key)) continue;
      if (auto listener = start_listener(running, a, false); !listener)
        bind_failures.emplace(key, std::move(listener.error()));
    }

  // 11. The hosts, in settings order. A host none of whose addresses can be bound fails as one
  // whose start failed.
  bool only_addresses_failed = true;
  bool cut_short = false;
  for (std::size_t i = 0; i < settings.hosts.size(); ++i) {
    if (node.start_cut_short && node.start_cut_short()) {
      log_node_event(*node.log, LogLevel::info, "node.start_cut_short",
                     "a stop came during the start: " + std::to_string(settings.hosts.size() - i) +
                         " host(s) not started");
      cut_short = true;
      break;
    }
    const HostSettings& h = settings.hosts[i];
    auto& metrics = running.metrics[h.name];
    if (!metrics) metrics = std::make_shared<HostMetrics>();
    auto record_failure = [&](const Error& error) {
      const std::string text = error.one_line();
      log_node_event(*node.log, LogLevel::error, "host.failed", "not started: " + text, h.name);
      running.failed[h.name] = text;
    };
    auto runtime = start_host(node, h, *front, running.settings.acme, metrics);
    if (!runtime) {
      record_failure(runtime.error());
      only_addresses_failed = false;
    } else if (auto replaced = install_host(running, *runtime, &bind_failures); !replaced) {
      record_failure(replaced.error());
      discard_host_runtime(**runtime);
    } else {
      log_host_started(*node.log, **runtime, schemes_serving(running.listeners, h.name));
      if (*replaced) stop_host_runtime(std::move(*replaced));
      supervise_host_programs(**runtime);
    }
    // Whatever became of this host, the listeners it was the last to name open now.
    open_served(i);
  }

  // 12.-13. A listener left serving nobody closes without having taken a connection.
  close_idle_listeners(running);
  running.hold_new_listeners = false;
  for (const auto& [key, listener] : running.listeners) listener->open();
  // A start cut short keeps what it started, for the stop that follows to end in order.
  if (!cut_short && !settings.hosts.empty() && running.hosts.empty()) {
    (void)stop_running_node(std::move(running), 2s);
    if (only_addresses_failed) return fail("nothing could be served: no address could be bound");
    return fail("no host could be started (see the problems reported above)");
  }
  if (!cut_short && !settings.hosts.empty() && running.listeners.empty()) {
    (void)stop_running_node(std::move(running), 2s);
    return fail("nothing could be served: no address could be bound");
  }
  node.running_ = std::move(running);
  return {};
}

std::shared_ptr<platform::ProgramJobs> open_program_jobs(const Node& node, std::string_view node_id) {
  auto no_job = [&](const Error& why) {
    log_node_event(*node.log, LogLevel::warn, "supervisor.no_job",
                   "programs run without a job: processes that leave their process group outlive their run", {},
                   {{"reason", why.one_line()}});
    return nullptr;
  };
  auto parent = node.job_cgroup.empty() ? platform::own_cgroup_folder() : Result<fs::path>(node.job_cgroup);
  if (!parent) return no_job(parent.error());
  for (const auto& left : platform::end_leftover_jobs(*parent, node_id)) {
    // A run whose programs had all gone leaves only its folder, taken away without a word.
    if (left.processes == 0 && left.removed) continue;
    std::string msg = "ended the " + left.kind + " that server process " + std::to_string(left.owner) +
                      ", which is gone, left running (" + std::to_string(left.processes) + " process(es) in " +
                      left.folder.string() + ")";
    if (!left.removed) msg += "; the folder is still in use and stays for the next start";
    log_node_event(*node.log, LogLevel::info, "supervisor.leftover", std::move(msg), left.host);
  }
  auto jobs = platform::ProgramJobs::open(*parent, node_id);
  if (!jobs) return no_job(jobs.error());
  return std::move(*jobs);
}

bool stop_node(Node& node, std::chrono::seconds drain) {
  // A check still waiting on a database that doesn't answer ends first.
  end_database_checks(*node.pools);
  std::optional<RunningNode> running;
  {
    std::lock_guard lock(node.running_mu_);
    running.swap(node.running_);
  }
  if (!running) return true;
  return stop_running_node(std::move(*running), drain);
}

bool stop_running_node(RunningNode running, std::chrono::seconds drain) {
  NodeFront& front = *running.front;
  // 1.-3. The front and its listeners.
  set_stop_flag(*front.stop);
  for (auto& [key, listener] : running.listeners) stop_listener(*listener);
  bool all_idle = wait_pool_idle(*front.accept_threads, 2s);
  // 4.-5. No new connection, no new request.
  close_pool_queue(front.pool);
  for (auto& [name, host] : running.hosts) {
    set_stop_flag(*host->stop);
    close_pool_queue(host->pool);
    stop_host_programs(*host);
  }
  // 6. One deadline for every pool.
  const auto deadline = std::chrono::steady_clock::now() + drain;
  auto time_left = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < deadline ? std::chrono::nanoseconds(deadline - now) : std::chrono::nanoseconds(0);
  };
  if (!wait_pool_idle(front.pool, time_left())) all_idle = false;
  for (auto& [name, host] : running.hosts)
    if (!wait_pool_idle(host->pool, time_left())) all_idle = false;
  // The mail thread saw the stop flag of step 1 unless it is in a pass.
  if (running.mail) {
    if (running.mail->ended.wait_for(std::max<std::chrono::nanoseconds>(time_left(), 2s)) ==
        std::future_status::ready) {
      running.mail->thread.join();
    } else {
      running.mail->thread.detach();  // it holds what it uses, and ends after its pass
    }
  }
  front.busy_lines.flush(*front.log);
  front.slow_readers->lines.flush(*front.log);
  // 7.-8.
  if (!all_idle)
    log_node_event(*front.log, LogLevel::warn, "node.drain_timeout",
                   "stopped; some connections were still busy and were left to finish on their own");
  log_node_event(*front.log, LogLevel::info, "node.stopped", "node stopped");
  return all_idle;
}

}  // namespace qv
