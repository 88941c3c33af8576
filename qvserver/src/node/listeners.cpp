/*
 * Binds listening sockets, runs one accept thread for each, and keeps track of which host runtimes
 * a listener serves. install_host is the main path in: it binds through start_listener, attaches
 * the runtime with put_host and detaches it from listeners it no longer names. A listener's host
 * list has its own reader-writer lock, so connections can read it while hosts are swapped. The
 * table in RunningNode is used here without taking a lock, so callers must keep two changes to one
 * node from overlapping. Detaching hosts never closes a listener; close_idle_listeners does that
 * as a separate step.
 */
#include "qvserver/src/node/listeners.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/thread.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

// How the error text of an address that couldn't be bound begins.
constexpr std::string_view kListenFailure = "can't listen on ";

// Each of the limits the larger of the two.
RequestLimits larger_limits(RequestLimits out, const RequestLimits& l) {
  out.max_head = std::max(out.max_head, l.max_head);
  out.max_body = std::max(out.max_body, l.max_body);
  out.max_headers = std::max(out.max_headers, l.max_headers);
  out.max_target = std::max(out.max_target, l.max_target);
  out.idle_timeout = std::max(out.idle_timeout, l.idle_timeout);
  out.request_timeout = std::max(out.request_timeout, l.request_timeout);
  return out;
}

// Starts from the first host's limits, not from a default RequestLimits, so the defaults never act
// as a floor. Hosts with a max_body of 1000 and 5000 give 5000, even if the default were larger.
// Only an empty list yields the defaults.
RequestLimits largest_limits(const std::vector<std::shared_ptr<HostRuntime>>& hosts) {
  if (hosts.empty()) return RequestLimits{};
  RequestLimits out = hosts.front()->settings.limits;
  for (const auto& h : hosts) out = larger_limits(out, h->settings.limits);
  return out;
}

void remove_named(std::vector<std::shared_ptr<HostRuntime>>& list, const std::string& name) {
  std::erase_if(list, [&](const auto& h) { return h->name() == name; });
}

// Whether a listening socket bound to `held` keeps `wanted` from being bound: the same port of
// one family (IPv6 sockets are bound IPv6 only) on the same address, or either address
// unspecified. A port 0 is always free.
bool holds_address(const platform::SocketAddress& held, const platform::SocketAddress& wanted) {
  return wanted.port != 0 && held.port == wanted.port && held.ip.family == wanted.ip.family &&
         (held.ip == wanted.ip || held.ip.is_unspecified() || wanted.ip.is_unspecified());
}

// Whether the listener serves hosts of that name and no other.
bool serves_only(const Listener& listener, const std::string& name) {
  // The test for an empty list is needed because all_of is true for no elements: without it, a
  // listener serving nobody would pass as belonging to the name asked for.
  return listener.with_hosts([&](const ListenerHosts& h) {
    return !h.hosts.empty() &&
           std::all_of(h.hosts.begin(), h.hosts.end(), [&](const auto& host) { return host->name() == name; });
  });
}

// Takes the listener out of the table and stops it ("listen.stopped").
void close_listener(RunningNode& running, const ListenerKey& key) {
  auto it = running.listeners.find(key);
  if (it == running.listeners.end()) return;
  // The pointer is moved out before the erase so that the listener outlives its table entry;
  // stopping it and composing the log text both still need it.
  auto listener = std::move(it->second);
  running.listeners.erase(it);
  stop_listener(*listener);
  log_node_event(*running.front->log, LogLevel::info, "listen.stopped",
                 "stopped listening on " + listener->endpoint_text());
}

bool names_key(const HostSettings& settings, const ListenerKey& key) {
  const auto& list = key.tls ? settings.https : settings.http;
  return std::find(list.begin(), list.end(), key.address) != list.end();
}

// The running hosts whose settings name the key, in the order of the node's settings.
std::vector<std::shared_ptr<HostRuntime>> running_hosts_naming(const RunningNode& running, const ListenerKey& key) {
  // The node's settings give only the order. Whether a host names the key is read from the
  // settings of its running runtime, which are the ones it was started with.
  std::vector<std::shared_ptr<HostRuntime>> out;
  for (const auto& h : running.settings.hosts) {
    const auto it = running.hosts.find(h.name);
    if (it != running.hosts.end() && names_key(it->second->settings, key)) out.push_back(it->second);
  }
  return out;
}

// A running host's address error goes once every one of its addresses serves it.
void clear_listen_error_when_served(const RunningNode& running, HostRuntime& runtime) {
  if (runtime.listen_error.empty()) return;
  // Matches this very runtime, not its name, so a listener that still has another runtime of the
  // same name doesn't count as serving it. With two addresses down, the text stays after the first
  // comes back and goes only with the second.
  const auto served = [&](const platform::SocketAddress& a, bool tls) {
    return listener_serves(running, a, tls, runtime);
  };
  for (const auto& a : runtime.settings.http)
    if (!served(a, false)) return;
  for (const auto& a : runtime.settings.https)
    if (!served(a, true)) return;
  runtime.listen_error.clear();
}

}  // namespace

std::vector<std::string> bind_missing_addresses(RunningNode& running) {
  std::vector<std::string> actions;
  std::vector<ListenerKey> tried;
  for (const auto& h : running.settings.hosts) {
    const auto it = running.hosts.find(h.name);
    if (it == running.hosts.end()) continue;
    std::vector<ListenerKey> keys;
    for (const auto& a : it->second->settings.http) keys.push_back({a, false});
    for (const auto& a : it->second->settings.https) keys.push_back({a, true});
    for (const auto& key : keys) {
      // `tried` spans all hosts. When two hosts name one address, the second finds it either in
      // the table, if the first attempt worked, or in `tried`, if it failed, so it is neither
      // bound nor logged twice.
      if (running.listeners.contains(key) || std::find(tried.begin(), tried.end(), key) != tried.end()) continue;
      tried.push_back(key);
      auto made = start_listener(running, key.address, key.tls);
      if (!made) continue;
      // start_listener has already attached the running hosts that name the address, so one new
      // listener can add several lines here. The list is copied out under the read lock and walked
      // without it.
      for (const auto& runtime : (*made)->with_hosts([](const ListenerHosts& l) { return l.hosts; }))
        actions.push_back(runtime->name() + ": now listening on " + (*made)->endpoint_text());
    }
  }
  return actions;
}

ListenerHosts listener_hosts(std::vector<std::shared_ptr<HostRuntime>> hosts) {
  ListenerHosts out;
  for (const auto& h : hosts) {
    // try_emplace leaves an existing entry alone: if the first and third host both name a domain,
    // it stays with the first. List order therefore decides who answers, which is why a replaced
    // host has to keep its position.
    for (const auto& domain : h->settings.domains)
      if (!domain.empty()) out.by_domain.try_emplace(domain, h);
    if (!out.default_host && h->settings.is_default) out.default_host = h;
  }
  // Must come before the move below, which empties `hosts`.
  out.limits = largest_limits(hosts);
  out.hosts = std::move(hosts);
  return out;
}

void Listener::put_host(std::shared_ptr<HostRuntime> runtime) {
  std::unique_lock lock(mu_);
  auto& list = hosts_.hosts;
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h->name() == runtime->name(); });
  // A replacement needs the full rebuild: the old runtime may have held domains, the default place
  // or the largest limit, and any of these may now fall to another host in the list.
  if (it != list.end()) {
    *it = std::move(runtime);  // swapped in place
    hosts_ = listener_hosts(std::move(list));
    return;
  }
  // What listener_hosts makes of the longer list: a domain keeps its first host, the first
  // default stays, and each limit is the largest.
  for (const auto& domain : runtime->settings.domains)
    if (!domain.empty()) hosts_.by_domain.try_emplace(domain, runtime);
  // The look-up parts are filled before the push_back, since that moves `runtime` away.
  if (!hosts_.default_host && runtime->settings.is_default) hosts_.default_host = runtime;
  list.push_back(std::move(runtime));
  // For the first host its limits are taken as they are. The limits of an empty listener are the
  // defaults, and merging with those would make them a floor, unlike in largest_limits.
  hosts_.limits = list.size() == 1 ? list.front()->settings.limits : larger_limits(hosts_.limits, list.back()->settings.limits);
}

void Listener::remove_host_named(const std::string& name) {
  std::unique_lock lock(mu_);
  auto& list = hosts_.hosts;
  if (std::none_of(list.begin(), list.end(), [&](const auto& h) { return h->name() == name; })) return;
  remove_named(list, name);
  hosts_ = listener_hosts(std::move(list));
}

std::string Listener::endpoint_text() const {
  return std::string(scheme()) + "://" + address_.to_string();
}

void Listener::open() {
  {
    std::lock_guard lock(open_mu_);
    open_ = true;
  }
  open_cv_.notify_all();
}

bool Listener::is_open() const {
  std::lock_guard lock(open_mu_);
  return open_;
}

bool Listener::wait_open() {
  std::unique_lock lock(open_mu_);
  // The predicate also covers an open or a stop that came before the wait began. A stop wins over
  // an opening: with both set the answer is false.
  open_cv_.wait(lock, [&] { return open_ || stopping.load(); });
  return !stopping.load();
}

void Listener::mark_stopping() {
  {
    // `stopping` is atomic, yet it is stored under the mutex of the wait. Otherwise the store and
    // the notify could both fall between a waiter's check and its going to sleep, and wait_open
    // would miss the wake-up.
    std::lock_guard lock(open_mu_);
    stopping.store(true);
  }
  open_cv_.notify_all();
}

void Listener::set_thread(std::thread thread) {
  std::lock_guard lock(thread_mu_);
  thread_.emplace(std::move(thread));
}

std::optional<std::thread> Listener::take_thread() {
  std::lock_guard lock(thread_mu_);
  std::optional<std::thread> out;
  // The swap leaves the member empty, so of several callers just one gets the thread, and it is
  // joined or detached once.
  out.swap(thread_);
  return out;
}

bool ListenerKeyLess::operator()(const ListenerKey& a, const ListenerKey& b) const {
  const bool a4 = a.address.ip.is_v4();
  const bool b4 = b.address.ip.is_v4();
  if (a4 != b4) return a4;  // IPv4 first
  // Only the bytes that the family uses are compared. For one address the order is port 80 plain,
  // port 80 TLS, then port 443 plain.
  const std::size_t n = a4 ? 4 : 16;
  if (const int c = std::memcmp(a.address.ip.bytes.data(), b.address.ip.bytes.data(), n); c != 0) return c < 0;
  if (a.address.port != b.address.port) return a.address.port < b.address.port;
  return !a.tls && b.tls;  // plain first
}

Result<std::shared_ptr<Listener>> start_listener(RunningNode& running, const platform::SocketAddress& address,
                                                 bool tls) {
  // The table key keeps the configured address while the Listener gets the bound one. For port 0
  // the key stays at 0, so a later call for the same setting finds this listener instead of
  // binding a second port.
  const ListenerKey key{address, tls};
  if (auto it = running.listeners.find(key); it != running.listeners.end()) return it->second;
  auto& log = *running.front->log;
  const std::string scheme = tls ? "https" : "http";
  auto socket = running.front->bind_listener ? running.front->bind_listener(address)
                                             : platform::Socket::listen_tcp(address, 128);
  if (!socket) {
    std::string text = std::string(kListenFailure) + address.to_string() + " (" + scheme + "): " +
                       socket.error().message();
    log_node_event(log, LogLevel::error, "listen.failed", text, {}, {{"addr", address.to_string()}});
    return fail(std::move(text));
  }
  auto bound = socket->local_address();
  auto listener = std::make_shared<Listener>(bound ? *bound : address, tls);
  // The accept thread owns the socket and counts itself in the front's accept threads.
  auto holder = std::make_shared<std::pair<platform::Socket, LiveHandle>>(
      std::move(*socket), in_flight_enter(running.front->accept_threads));
  // The socket and the handle sit behind a shared pointer because the lambda isn't mutable:
  // captures held by value would be const and couldn't be moved from. The inner block destroys the
  // handle before `ended` is set, so whoever sees `ended` knows that the thread no longer holds
  // it.
  auto thread = platform::spawn_thread(
      "listen-" + listener->address().to_string(), [holder, listener, front = running.front] {
        {
          LiveHandle counted = std::move(holder->second);
          accept_loop(std::move(holder->first), listener, front);
        }
        listener->ended.store(true);
      });
  // The listener isn't in the table yet, so a failure here leaves nothing to undo there.
  if (!thread) {
    std::string text = "can't start the listener for " + listener->address().to_string();
    log_node_event(log, LogLevel::error, "listen.failed", text);
    return fail(std::move(text));
  }
  listener->set_thread(std::move(*thread));
  // Outside a start, a listener that comes up serves every running host that names its address
  // (in the settings' order), not only the one whose start or restart bound it: a request for
  // one of those never meets another host there.
  if (!running.hold_new_listeners) {
    const auto runtimes = running_hosts_naming(running, key);
    if (!runtimes.empty())
      listener->change_hosts([&](std::vector<std::shared_ptr<HostRuntime>>& list) { list = runtimes; });
  }
  // The entry has to exist before the errors are cleared, because that check looks the listener up
  // in the table. Opening comes last, when the hosts are attached.
  running.listeners.emplace(key, listener);
  if (!running.hold_new_listeners) {
    for (const auto& runtime : listener->with_hosts([](const ListenerHosts& h) { return h.hosts; }))
      clear_listen_error_when_served(running, *runtime);
    listener->open();
  }
  log_node_event(log, LogLevel::info, "listen.started",
                     scheme + " listening on " + listener->address().to_string());
  return listener;
}

// Matches only the failure to bind. The other text of start_listener, "can't start the listener
// for ...", answers false.
bool is_listen_failure(std::string_view error_text) {
  return error_text.starts_with(kListenFailure);
}

ServedSchemes schemes_serving(const ListenerTable& listeners, const std::string& host) {
  ServedSchemes served{false, false};
  for (const auto& [key, listener] : listeners) {
    const bool serves = listener->with_hosts([&](const ListenerHosts& h) {
      return std::ranges::any_of(h.hosts, [&](const auto& runtime) { return runtime->name() == host; });
    });
    if (serves) (key.tls ? served.https : served.http) = true;
  }
  return served;
}

// Runs in stages: find the addresses held by this host's own listeners, bind the others, take over
// the held ones if everything else worked, and only then attach the runtime and put it in the host
// table. Success can carry a null pointer, meaning that no runtime of this name was there before.
// A replaced runtime is handed back still running, for the caller to stop.
Result<std::shared_ptr<HostRuntime>> install_host(RunningNode& running, std::shared_ptr<HostRuntime> runtime,
                                                  BindFailures* known) {
  const std::string name = runtime->name();
  std::vector<ListenerKey> wanted;
  for (const auto& a : runtime->settings.http) wanted.push_back({a, false});
  for (const auto& a : runtime->settings.https) wanted.push_back({a, true});
  const auto is_wanted = [&](const ListenerKey& key) {
    return std::find(wanted.begin(), wanted.end(), key) != wanted.end();
  };

  // The new addresses that listeners serving this host alone hold, and those listeners.
  std::vector<bool> blocked(wanted.size(), false);
  std::vector<ListenerKey> holders;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (running.listeners.contains(wanted[i])) continue;
    std::vector<ListenerKey> these;
    bool own = true;
    for (const auto& [key, listener] : running.listeners) {
      if (!holds_address(listener->address(), wanted[i].address)) continue;
      these.push_back(key);
      own = own && !is_wanted(key) && serves_only(*listener, name);
    }
    if (these.empty() || !own) continue;
    blocked[i] = true;
    for (const auto& key : these)
      if (std::find(holders.begin(), holders.end(), key) == holders.end()) holders.push_back(key);
  }

  // Every address is bound before anything changes, so that a host none of whose addresses
  // can be bound leaves the runtime it would replace serving on its own.
  std::vector<ListenerKey> made;  // the listeners this call added to the table
  std::vector<std::shared_ptr<Listener>> bound(wanted.size());
  std::vector<std::optional<Error>> failures(wanted.size());
  const auto bind_wanted = [&](std::size_t i) {
    const ListenerKey& key = wanted[i];
    if (known != nullptr)
      if (const auto it = known->find(key); it != known->end()) {
        failures[i] = it->second;
        return false;
      }
    // Noted before the call, since start_listener also returns listeners that already existed.
    // `made` must hold only new ones: the roll-back closes everything in it, and a shared listener
    // there would be cut off from its other hosts.
    const bool existed = running.listeners.contains(key);
    auto listener = start_listener(running, key.address, key.tls);
    if (!listener) {
      if (known != nullptr) known->emplace(key, listener.error());
      failures[i] = std::move(listener.error());
      return false;
    }
    if (!existed) made.push_back(key);
    bound[i] = std::move(*listener);
    return true;
  };
  bool others_bound = true;
  // bind_wanted stands on the left of the && so that it runs for every address, even after one has
  // failed; each failure is recorded.
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (!blocked[i]) others_bound = bind_wanted(i) && others_bound;

  if (!holders.empty() && !others_bound) {
    // Not every address is this host's own to take over: the held ones fail as held.
    for (std::size_t i = 0; i < wanted.size(); ++i)
      if (blocked[i]) (void)bind_wanted(i);
  } else if (!holders.empty()) {
    // The take-over: the holders go, and the host's addresses are bound in their place.
    std::vector<std::pair<ListenerKey, std::vector<std::shared_ptr<HostRuntime>>>> taken;
    for (const auto& key : holders) {
      // The hosts are copied before the close, which drops the listener from the table; the
      // roll-back needs them to restore it.
      taken.emplace_back(key, running.listeners.at(key)->with_hosts([](const ListenerHosts& h) { return h.hosts; }));
      close_listener(running, key);
    }
    std::optional<std::size_t> failed;
    for (std::size_t i = 0; i < wanted.size() && !failed; ++i)
      if (blocked[i] && !bind_wanted(i)) failed = i;
    if (failed) {
      for (const auto& key : made) close_listener(running, key);
      for (const auto& [key, hosts] : taken) {
        auto again = start_listener(running, key.address, key.tls);
        if (again) {
          (*again)->change_hosts([&](std::vector<std::shared_ptr<HostRuntime>>& list) { list = hosts; });
          continue;
        }
        for (const auto& host : hosts)
          if (host->listen_error.empty()) host->listen_error = again.error().one_line();
      }
      return fail(std::move(*failures[*failed]));
    }
  }

  std::vector<std::shared_ptr<Listener>> held;
  std::optional<Error> first_failure;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (bound[i]) held.push_back(bound[i]);
    if (failures[i] && !first_failure) first_failure = failures[i];
  }
  // `made` is empty at this return, as any listener made would be in `held`, so nothing has to be
  // closed. A host without addresses has no failure either and goes on to be installed.
  if (held.empty() && first_failure) return fail(std::move(*first_failure));
  runtime->listen_error = first_failure ? first_failure->one_line() : std::string();
  // Attaching comes before detaching, and on a shared listener put_host swaps the runtime in
  // place, so the name isn't missing from an address that both versions use.
  for (const auto& listener : held) listener->put_host(runtime);
  for (auto& [key, listener] : running.listeners) {
    if (is_wanted(key)) continue;
    listener->remove_host_named(name);
  }
  running.failed.erase(name);
  // For a new name the subscript creates an empty slot, which is what makes `replaced` null.
  auto& slot = running.hosts[name];
  auto replaced = std::move(slot);
  slot = std::move(runtime);
  return replaced;
}

bool listener_serves(const RunningNode& running, const platform::SocketAddress& address, bool tls,
                     const HostRuntime& runtime) {
  const auto it = running.listeners.find(ListenerKey{address, tls});
  return it != running.listeners.end() && it->second->with_hosts([&](const ListenerHosts& h) {
    return std::any_of(h.hosts.begin(), h.hosts.end(), [&](const auto& host) { return host.get() == &runtime; });
  });
}

std::shared_ptr<HostRuntime> remove_host(RunningNode& running, const std::string& name) {
  // Detaches by name even when the host table has no such entry. The runtime returned isn't
  // stopped here, and listeners left without hosts stay in the table.
  for (auto& [key, listener] : running.listeners)
    listener->change_hosts([&](auto& list) { remove_named(list, name); });
  auto it = running.hosts.find(name);
  if (it == running.hosts.end()) return nullptr;
  auto out = std::move(it->second);
  running.hosts.erase(it);
  return out;
}

void close_idle_listeners(RunningNode& running) {
  // Keys are collected first because close_listener erases from the map that the loop walks.
  std::vector<ListenerKey> idle;
  for (const auto& [key, listener] : running.listeners)
    if (listener->with_hosts([](const ListenerHosts& h) { return h.hosts.empty(); })) idle.push_back(key);
  for (const auto& key : idle) close_listener(running, key);
}

void stop_listener(Listener& listener) {
  // The flag is set before the wake-up connection, so that the accept it ends finds `stopping`
  // already true. A listener whose thread was already taken returns without waiting.
  listener.mark_stopping();
  wake_accept(listener.address());
  auto thread = listener.take_thread();
  if (!thread) return;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    // std::thread has no timed join, so `ended` is polled every 5 ms until the deadline. Setting
    // it is the thread's last step, so the join that follows is short.
    if (listener.ended.load()) {
      thread->join();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  // Destroying a joinable std::thread would terminate the process. The detached thread shares
  // ownership of its listener and the front, so both outlive the table entry for as long as it
  // runs.
  thread->detach();  // it ends at its next connection, or with the process
}

}  // namespace qv
