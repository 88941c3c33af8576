// Listeners shared by hosts: one bound socket per address and scheme, whose accept thread
// hands each connection to the front together with the listener's hosts. Hosts are attached to
// and detached from listeners here, idle listeners closed, and one listener stopped.
#pragma once

#include <atomic>
#include <condition_variable>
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

  // Puts `runtime` in the host list in place of the host of its name, or else at its end; an
  // added host extends the look-up parts rather than having them rebuilt, so a start of many
  // hosts on one address doesn't go over every host for each one.
  void put_host(std::shared_ptr<HostRuntime> runtime);
  // Takes the host of this name out of the list; nothing changes when it isn't there.
  void remove_host_named(const std::string& name);

  // A new listener takes its connections at once, or, bound during a node's start, once that
  // start has every host that names its address: until then its connections wait in the
  // socket's backlog, so that none of them meets a listener still missing its host.
  void open();
  [[nodiscard]] bool is_open() const;
  // Waits until the listener is open or stopping; true when it is open and not stopping.
  bool wait_open();
  // Sets `stopping` and ends a wait for the opening.
  void mark_stopping();

  std::atomic<bool> stopping{false};  // set through mark_stopping
  std::atomic<bool> ended{false};  // the accept thread has returned

  void set_thread(std::thread thread);
  std::optional<std::thread> take_thread();

 private:
  platform::SocketAddress address_;
  bool tls_;
  mutable std::shared_mutex mu_;
  ListenerHosts hosts_;
  mutable std::mutex open_mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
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

// The listener of (address, tls), bound and started now when it didn't exist; while the running
// node holds new listeners (a start in progress), a new one is left to be opened. When it couldn't
// be made, the text it logged as "listen.failed": "can't listen on {address} ({scheme}):
// {reason}", or "can't start the listener for {address}".
Result<std::shared_ptr<Listener>> start_listener(RunningNode& running, const platform::SocketAddress& address,
                                                 bool tls);

// Outside a node's start, a new listener serves at once every running host that names its
// address, and a host none of whose addresses fails any more loses its address error.

// Tries again every address of a running host that has no listener (one a host couldn't bind,
// at its start or later), each once; answers "{host}: now listening on {endpoint}" for each
// host a listener made now serves. An address that still can't be bound is logged again.
std::vector<std::string> bind_missing_addresses(RunningNode& running);

// Whether a host's error text is that of an address that couldn't be bound.
bool is_listen_failure(std::string_view error_text);

// Whether some plain and some TLS listener of the table serve the host.
ServedSchemes schemes_serving(const ListenerTable& listeners, const std::string& host);

// The addresses that couldn't be bound during one node start, each with the error logged for it,
// so that each is tried and logged once.
using BindFailures = std::map<ListenerKey, Error, ListenerKeyLess>;

// Starts the listener of every address of the host (plain ones first); with `known`, an address
// found there isn't tried again, and every new failure is added to it.
//
// An address the host doesn't listen on yet that one of the table's listeners holds (the same
// port on the same address, or either of them unspecified: 0.0.0.0:80 and 127.0.0.1:80, or
// one address for the other scheme) can't be bound beside it. When every such listener serves
// this host alone and isn't one of its addresses, and every other address could be bound, the
// host takes them over: those listeners stop ("listen.stopped") and its addresses are bound in
// their place. When one of those can't be bound either, the listeners taken over are bound again
// for the hosts they served, the listeners this call made are closed, and the failure is
// answered; a listener that can't be bound again is left out, with its failure as the
// `listen_error` of the hosts it served.
//
// When none of its addresses could be bound, answers the first failure and changes nothing: a
// runtime of the same name goes on serving where it did. Otherwise the first failure, if any,
// becomes the runtime's `listen_error`, and the host is attached to its listeners (a host of
// the same name is replaced in place), detached from every other listener, its failed entry
// cleared, and put into the host table; answers the runtime it replaced there. A host without
// any address is installed on no listener.
Result<std::shared_ptr<HostRuntime>> install_host(RunningNode& running, std::shared_ptr<HostRuntime> runtime,
                                                  BindFailures* known = nullptr);

// Whether the host's runtime is in the host list of the table's listener of (address, tls).
bool listener_serves(const RunningNode& running, const platform::SocketAddress& address, bool tls,
                     const HostRuntime& runtime);

// Detaches every host of that name from every listener and takes it out of the host table.
std::shared_ptr<HostRuntime> remove_host(RunningNode& running, const std::string& name);

// Stops and forgets every listener that serves no host ("listen.stopped").
void close_idle_listeners(RunningNode& running);

// Stops the accept thread: sets `stopping`, wakes the accept with a connection of its own,
// and joins the thread when it ends within 2 s (else lets it end by itself).
void stop_listener(Listener& listener);

}  // namespace qv
