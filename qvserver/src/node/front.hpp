// The node's connection front: the accept loop of every listener (access lists, the node's
// per-client limit, the node's connection pool), the choice of a connection's host by its
// first request, the ACME challenge answers, and the hand-off to the host's own pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/job.hpp"
#include "platform/socket.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/conn/shared_state.hpp"
#include "qvserver/src/http/ip_network.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/node/host_runtime.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/pool/thread_pool.hpp"
#include "qvserver/src/tls/tls_stream.hpp"

namespace qv {

class Listener;

// Makes the listening socket of an address (tests give one of their own to refuse chosen
// addresses).
using ListenBinder = std::function<platform::IoResult<platform::Socket>(const platform::SocketAddress&)>;

// Shared between the running node, every accept thread, every queued connection and every
// host start.
struct NodeFront {
  AccessLists access;  // copies of the settings' allow and deny lists
  std::shared_ptr<EventLog> log;
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::shared_ptr<ClientCounts> clients = std::make_shared<ClientCounts>();
  ThreadPool pool;
  std::shared_ptr<LiveCount> accept_threads = std::make_shared<LiveCount>();
  std::shared_ptr<AcmeChallenges> challenges = std::make_shared<AcmeChallenges>();
  SharedTlsConfig client_hello;  // what TLS listeners read ClientHellos with
  // Where the hosts' programs get their jobs; none: they run without (see `open_program_jobs`).
  std::shared_ptr<platform::ProgramJobs> jobs;
  // Binds a listener's socket; none: a TCP socket listening with a backlog of 128.
  ListenBinder bind_listener;
  std::uint64_t per_client_limit = 16;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> refused_by_access{0};
  std::atomic<std::uint64_t> refused_per_ip{0};
  std::atomic<std::uint64_t> busy{0};
  BusyLog busy_lines;  // the "conn.busy" lines of the node's pool and of every host's pool
  // Every host's connections cut for reading their answers too slowly under pressure.
  std::shared_ptr<SlowReaderCuts> slow_readers = std::make_shared<SlowReaderCuts>();
  // The places every host's answers may wait on their clients in, beside each host's own bound.
  std::shared_ptr<ClientWaitPlaces> client_waits = std::make_shared<ClientWaitPlaces>(1024);
};

// The body of a listener's accept thread: runs until the node's stop flag or the listener's
// stopping flag is seen after an accepted connection; the listening socket closes with it.
void accept_loop(platform::Socket listening, std::shared_ptr<Listener> listener,
                 std::shared_ptr<NodeFront> front);

// Serves one accepted plain connection on a thread of the node's pool: reads the first request
// within the listener's largest limits, answers a known ACME challenge, picks the host and
// queues the connection with that request on the host's pool. While the node's pool has jobs
// waiting, a connection that stays silent past its grace after `accepted` is closed, and one whose
// head comes too slowly gets the 408.
void serve_plain_connection(platform::Socket socket, const platform::SocketAddress& peer,
                            const platform::SocketAddress& local, Clock::time_point accepted,
                            ClientSlot node_slot, std::shared_ptr<Listener> listener,
                            std::shared_ptr<NodeFront> front);

// Serves one accepted TLS connection on a thread of the node's pool: reads the ClientHello
// within the listener's largest idle time-out, picks the host by its server name, switches the
// connection to the host's TLS configuration and hands it to the host's pool. A connection
// that no TLS host takes is closed without a byte, and so is one that, while the node's pool has
// jobs waiting, stays silent past its grace after `accepted` or sends its ClientHello too slowly.
void serve_tls_connection(platform::Socket socket, const platform::SocketAddress& peer,
                          const platform::SocketAddress& local, Clock::time_point accepted,
                          ClientSlot node_slot, std::shared_ptr<Listener> listener,
                          std::shared_ptr<NodeFront> front);

// Queues a TLS connection paused after its ClientHello on the host's pool, where the handshake
// completes; at the host's per-client limit or with its queue full it is closed without a byte.
void hand_tls_connection(std::shared_ptr<HostRuntime> host, ServerTlsStream stream,
                         const platform::SocketAddress& peer, const platform::SocketAddress& local,
                         ClientSlot node_slot, std::shared_ptr<Listener> listener,
                         std::shared_ptr<NodeFront> front);

// The largest of each request limit among the listener's hosts; the defaults without a host.
RequestLimits listener_limits(const Listener& listener);

// The first host in attach order with `name` among its domains, else the first default host.
std::shared_ptr<HostRuntime> find_host(const Listener& listener, std::optional<std::string_view> name);

// Whether the request's Host names `host` on this listener (compared by host name).
bool request_is_for_host(const Listener& listener, const HostRuntime& host, const Request& request);

}  // namespace qv
