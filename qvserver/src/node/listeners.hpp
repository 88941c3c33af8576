// Listeners shared by hosts: one bound socket per address and scheme, whose accept thread
// hands each connection to the front together with the listener's hosts. Hosts are attached to
// and detached from listeners here, idle listeners closed, and one listener stopped.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "qvserver/src/http/request_reader.hpp"
#include "qvserver/src/node/host_runtime.hpp"

namespace qv {

struct RunningNode;

// A domain map looked up with a string_view, without a copy of the name.
struct DomainHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using DomainMap = std::unordered_map<std::string, std::shared_ptr<HostRuntime>, DomainHash, std::equal_to<>>;

// The hosts of one listener as every connection reads them: the list in attach order and what
// a look-up needs, rebuilt whenever the list changes.
struct ListenerHosts {
  std::vector<std::shared_ptr<HostRuntime>> hosts;  // attach order
  DomainMap by_domain;                              // the first host of a domain
  std::shared_ptr<HostRuntime> default_host;        // the first default host
  RequestLimits limits;                             // the largest of each limit
};

// Makes the look-up parts of a host list.
ListenerHosts listener_hosts(std::vector<std::shared_ptr<HostRuntime>> hosts);

class Listener {
 public:
  Listener(platform::SocketAddress address, bool tls) : address_(address), tls_(tls) {}

  // The bound address (a configured port 0 shows the chosen port).
  [[nodiscard]] const platform::SocketAddress& address() const { return address_; }
  [[nodiscard]] bool tls() const { return tls_; }
  // "http" or "https".
  [[nodiscard]] std::string_view scheme() const { return tls_ ? "https" : "http"; }
  // "{scheme}://{address}".
  [[nodiscard]] std::string endpoint_text() const;

  // Reads the host list under the read lock.
  template <class F>
  auto with_hosts(F&& f) const {
    std::shared_lock lock(mu_);
    return f(hosts_);
  }
  // Changes the host list under the write lock and rebuilds its look-up parts.
  template <class F>
  void change_hosts(F&& f) {
    std::unique_lock lock(mu_);
    auto list = std::move(hosts_.hosts);
    f(list);
    hosts_ = listener_hosts(std::move(list));
  }

  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};  // the accept thread has returned

  void set_thread(std::thread thread);
  std::optional<std::thread> take_thread();

 private:
  platform::SocketAddress address_;
  bool tls_;
  mutable std::shared_mutex mu_;
  ListenerHosts hosts_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;
};

// A listener table key: the configured address and the scheme.
struct ListenerKey {
  platform::SocketAddress address;
  bool tls = false;
  bool operator==(const ListenerKey&) const = default;
};

// IPv4 before IPv6, then the address bytes, then the port, then plain before TLS.
struct ListenerKeyLess {
  bool operator()(const ListenerKey& a, const ListenerKey& b) const;
};

using ListenerTable = std::map<ListenerKey, std::shared_ptr<Listener>, ListenerKeyLess>;

// The listener of (address, tls), bound and started now when it didn't exist. When it couldn't
// be made, the text it logged as "listen.failed": "can't listen on {address} ({scheme}):
// {reason}", or "can't start the listener for {address}".
Result<std::shared_ptr<Listener>> start_listener(RunningNode& running, const platform::SocketAddress& address,
                                                 bool tls);

// Whether a host's error text is that of an address that couldn't be bound.
bool is_listen_failure(std::string_view error_text);

// Starts the listener of every address of the host (plain ones first). When none could be
// bound, answers the first failure and changes nothing: a runtime of the same name goes on
// serving where it did. Otherwise attaches the host to those listeners (a host of the same
// name is replaced in place), detaches it from every other listener, clears its failed entry
// and puts it into the host table; answers the runtime it replaced there. A host without any
// address is installed on no listener.
Result<std::shared_ptr<HostRuntime>> install_host(RunningNode& running, std::shared_ptr<HostRuntime> runtime);

// Detaches every host of that name from every listener and takes it out of the host table.
std::shared_ptr<HostRuntime> remove_host(RunningNode& running, const std::string& name);

// Stops and forgets every listener that serves no host ("listen.stopped").
void close_idle_listeners(RunningNode& running);

// Stops the accept thread: sets `stopping`, wakes the accept with a connection of its own,
// and joins the thread when it ends within 2 s (else lets it end by itself).
void stop_listener(Listener& listener);

}  // namespace qv
