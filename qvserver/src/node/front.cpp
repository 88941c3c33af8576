#include "qvserver/src/node/front.hpp"

#include <thread>

#include "qvserver/src/conn/descriptor_shortage.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/http/host_name.hpp"
#include "qvserver/src/http/response_writer.hpp"
#include "qvserver/src/node/listeners.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

std::optional<platform::Socket> second_handle(const platform::Socket& socket) {
  auto dup = socket.duplicate();
  if (!dup) return std::nullopt;
  return std::move(*dup);
}

std::optional<std::string> request_host_name(const Request& request) {
  auto value = header_value(request, "host");
  if (!value) return std::nullopt;
  return host_name_from_header(*value);
}

// An answer the front writes itself, then the connection ends: logged under `host` (empty for
// none).
void front_error_answer(platform::Socket socket, std::optional<std::uint16_t> status, const ConnectionInfo& info,
                        const NodeFront& front, std::string host, Clock::time_point start) {
  PlainConnectionIo io(std::move(socket));
  ServeContext context;
  context.log = front.log;
  context.host = std::move(host);
  conn_error_answer(io, status, info, context, start);
}

// What the host's pool runs for one connection of the host.
void host_job(platform::Socket socket, const ConnectionInfo& info, std::string buffer, Request first,
              const std::shared_ptr<HostRuntime>& host, const std::shared_ptr<Listener>& listener) {
  host->metrics->open_connections.fetch_add(1);
  const HostCheck check = [listener, host](const Request& request) {
    return request_is_for_host(*listener, *host, request);
  };
  serve_server_plain_connection(std::move(socket), info, host->pipeline, host->serve, std::move(buffer),
                                std::move(first), check);
  host->metrics->open_connections.fetch_sub(1);
}

}  // namespace

RequestLimits listener_limits(const Listener& listener) {
  return listener.with_hosts([](const ListenerHosts& h) { return h.limits; });
}

std::shared_ptr<HostRuntime> find_host(const Listener& listener, std::optional<std::string_view> name) {
  return listener.with_hosts([&](const ListenerHosts& h) -> std::shared_ptr<HostRuntime> {
    if (name && !name->empty()) {
      if (auto it = h.by_domain.find(*name); it != h.by_domain.end()) return it->second;
    }
    return h.default_host;
  });
}

bool request_is_for_host(const Listener& listener, const HostRuntime& host, const Request& request) {
  const auto name = request_host_name(request);
  auto found = find_host(listener, name ? std::optional<std::string_view>(*name) : std::nullopt);
  return found && found->name() == host.name();
}

void serve_plain_connection(platform::Socket socket, const platform::SocketAddress& peer,
                            const platform::SocketAddress& local, Clock::time_point accepted,
                            ClientSlot node_slot, std::shared_ptr<Listener> listener,
                            std::shared_ptr<NodeFront> front) {
  // 1.-2. The first bytes within the listener's largest idle time-out.
  const RequestLimits limits = listener_limits(*listener);
  const PoolPressure pressure = front->pool.pressure();
  if (!keep_alive_wait(socket, limits.idle_timeout, *front->stop, {pressure, accepted + kNextRequestGrace}))
    return;
  // 3.-4. The first request.
  const auto start = Clock::now();
  const ConnectionInfo info{local, peer.ip, false, accepted};
  std::string buffer;
  auto read = read_request_plain(socket, buffer, limits, pressure, accepted);
  if (!read) return front_error_answer(std::move(socket), read.error().status(), info, *front, {}, start);
  Request request = std::move(*read);

  // 5. A challenge token the front holds is answered before any host is chosen.
  if (std::string_view(request.path).starts_with(kChallengePrefix)) {
    const std::string_view token = std::string_view(request.path).substr(kChallengePrefix.size());
    if (auto key = challenge_key_authorization(*front->challenges, token)) {
      (void)write_response_plain(socket, build_response(200, "application/octet-stream", std::move(*key)),
                                 request.method == "HEAD", false);
      linger_close(socket);
      return;
    }
  }

  // 6.-7. The host.
  const auto name = request_host_name(request);
  auto host = find_host(*listener, name ? std::optional<std::string_view>(*name) : std::nullopt);
  if (!host) return front_error_answer(std::move(socket), 421, info, *front, {}, start);
  // 8.-11. The host's own body limit, its per-client count (at its limit the connection closes
  // without a word) and its pool. A host whose runtime was replaced between the look-up and the
  // hand-off has closed its pool: the request goes to the runtime the listener holds now.
  struct Held {
    platform::Socket socket;
    std::string buffer;
    Request request;
    ClientSlot node_slot;
  };
  auto held = std::make_shared<Held>(Held{std::move(socket), std::move(buffer), std::move(request),
                                          std::move(node_slot)});
  for (bool first_try = true;; first_try = false) {
    if (held->request.body.size() > host->settings.limits.max_body)
      return front_error_answer(std::move(held->socket), 413, info, *front, host->name(), start);
    auto second = second_handle(held->socket);
    auto host_slot = client_count_up(host->clients, peer.ip, host->limits.max_per_client);
    if (!host_slot) return;
    PoolJob job = [held, info, host_slot = std::move(*host_slot), host, listener]() mutable {
      host_job(std::move(held->socket), info, std::move(held->buffer), std::move(held->request), host, listener);
    };
    if (!pool_execute_within(host->pool, std::move(job), kPlaceWait)) return;
    if (first_try && pool_closed(host->pool)) {
      auto now_listed = find_host(*listener, name ? std::optional<std::string_view>(*name) : std::nullopt);
      if (now_listed && now_listed != host) {
        host = std::move(now_listed);
        continue;
      }
    }
    front->busy.fetch_add(1);
    busy_answer(std::move(second), peer.ip, *front->log, front->busy_lines);
    return;
  }
}

void serve_tls_connection(platform::Socket socket, const platform::SocketAddress& peer,
                          const platform::SocketAddress& local, Clock::time_point accepted,
                          ClientSlot node_slot, std::shared_ptr<Listener> listener,
                          std::shared_ptr<NodeFront> front) {
  // 1. The ClientHello deadline.
  const auto deadline = Clock::now() + listener_limits(*listener).idle_timeout;
  auto made = ServerTlsStream::make(front->client_hello, std::move(socket));
  if (!made) return;
  ServerTlsStream stream = std::move(*made);
  // 2. The ClientHello; under pressure a silent or slow client gives its thread up.
  if (!read_client_hello(stream, accepted, deadline, front->pool.pressure(), *front->stop)) return;
  // 3.-4. The host by the server name; none, or one without TLS: closed without a byte.
  std::optional<std::string> name;
  if (const auto& sent = stream.client_hello().server_name) name = server_name_key(*sent);
  auto host = find_host(*listener, name ? std::optional<std::string_view>(*name) : std::nullopt);
  if (!host || !host->tls) return;
  // 5. The host's certificate and settings.
  if (!stream.use_config(host->tls)) return;
  // 6.
  hand_tls_connection(std::move(host), std::move(stream), peer, local, std::move(node_slot), std::move(listener),
                      std::move(front));
}

void hand_tls_connection(std::shared_ptr<HostRuntime> host, ServerTlsStream stream,
                         const platform::SocketAddress& peer, const platform::SocketAddress& local,
                         ClientSlot node_slot, std::shared_ptr<Listener> listener,
                         std::shared_ptr<NodeFront> front) {
  auto host_slot = client_count_up(host->clients, peer.ip, host->limits.max_per_client);
  if (!host_slot) return;
  const ConnectionInfo info{local, peer.ip, true};
  PoolJob job = [stream = std::move(stream), info, node_slot = std::move(node_slot),
                 host_slot = std::move(*host_slot), host, listener]() mutable {
    host->metrics->open_connections.fetch_add(1);
    const HostCheck check = [listener, host](const Request& request) {
      return request_is_for_host(*listener, *host, request);
    };
    serve_paused_tls_connection(std::move(stream), info, host->pipeline, host->serve, check);
    host->metrics->open_connections.fetch_sub(1);
  };
  if (pool_execute_within(host->pool, std::move(job), kPlaceWait)) {
    front->busy.fetch_add(1);
    busy_answer(std::nullopt, peer.ip, *front->log,
                front->busy_lines);  // nothing is written into a TLS connection
  }
}

void accept_loop(platform::Socket listening, std::shared_ptr<Listener> listener,
                 std::shared_ptr<NodeFront> front) {
  // A listener bound by a node's start takes connections once the hosts of its address are in.
  if (!listener->wait_open()) {
    listening.close();
    return;
  }
  keep_spare_descriptor();
  const std::string where = listener->address().to_string() + (listener->tls() ? " (https)" : " (http)");
  for (;;) {
    // 2.-4. The next connection.
    auto accepted = listening.accept();
    const auto accepted_at = Clock::now();
    if (is_stopping(*front->stop) || listener->stopping.load()) break;
    if (!accepted) {
      (void)accept_failed(listening, accepted.error(), !listener->tls(), *front->log, where);
      std::this_thread::sleep_for(10ms);
      continue;
    }
    platform::Socket socket = std::move(accepted->socket);
    const platform::SocketAddress peer = accepted->peer;
    front->accepted.fetch_add(1);
    // 6. The node's access lists.
    if (!ip_network_contains(front->access, peer.ip)) {
      front->refused_by_access.fetch_add(1);
      continue;
    }
    // 7. Socket options (their errors don't matter).
    (void)socket.set_nodelay(true);
    // A send that would block waits a slice at a time; the write time-out is the writers' own.
    (void)socket.set_write_timeout(kSendSlice);
    // 8. The node's per-client count.
    auto slot = client_count_up(front->clients, peer.ip, front->per_client_limit);
    if (!slot) {
      front->refused_per_ip.fetch_add(1);
      continue;
    }
    // 9.-10.
    auto local = socket.local_address();
    if (!local) continue;
    // A second handle for the busy answer; no plain answer goes into a TLS connection.
    auto second = listener->tls() ? std::nullopt : second_handle(socket);
    // 11. The node's connection pool.
    PoolJob job;
    if (!listener->tls()) {
      job = [socket = std::move(socket), peer, local = *local, accepted_at, slot = std::move(*slot), listener,
             front]() mutable {
        serve_plain_connection(std::move(socket), peer, local, accepted_at, std::move(slot), listener, front);
      };
    } else {
      job = [socket = std::move(socket), peer, local = *local, accepted_at, slot = std::move(*slot), listener,
             front]() mutable {
        serve_tls_connection(std::move(socket), peer, local, accepted_at, std::move(slot), listener, front);
      };
    }
    if (pool_execute_within(front->pool, std::move(job), kPlaceWait)) {
      front->busy.fetch_add(1);
      busy_answer(std::move(second), peer.ip, *front->log, front->busy_lines);
    }
  }
  listening.close();
}

}  // namespace qv
