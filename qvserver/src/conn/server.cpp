/*
 * Runs the listening side of a server: it binds the endpoints, accepts connections on one thread
 * per listener and passes each one as a job to a shared thread pool. `Server::start` builds one
 * `ListenerShared`, starts the plain listeners before the TLS ones, and records the result in
 * `running_` only once everything is up. From then on the accept threads and the jobs work on that
 * shared state and never on the `Server` itself. A stop raises the shared flag, wakes the accepts,
 * waits for their loops and then for the pool. Connections refused for want of a place get a short
 * answer, and their log lines are limited by `BusyLog`.
 */
#include "qvserver/src/conn/server.hpp"

#include <array>
#include <atomic>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/descriptor_shortage.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/pipeline/acme_challenges.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/pool/thread_pool.hpp"
#include "qvserver/src/tls/tls_config.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

void log_event(EventLog& log, LogLevel level, std::string event, std::string msg) {
  LogEvent ev;
  ev.event = std::move(event);
  ev.msg = std::move(msg);
  ev.level = level;
  log.event(ev);
}

Error io_error(std::error_code ec) {
  return Error(ec.message());
}

// A middleware slot whose occupant can be replaced while connections run: the plain
// pipeline's HTTPS redirect learns the port of the first TLS listener once it is bound.
class ReplaceableMiddleware final : public Middleware {
 public:
  explicit ReplaceableMiddleware(std::shared_ptr<Middleware> inner) : inner_(std::move(inner)) {}
  void replace(std::shared_ptr<Middleware> inner) { inner_.store(std::move(inner)); }
  // `load` returns a shared pointer that lives until the call ends, so an occupant replaced
  // meanwhile isn't destroyed under a running request. `before` and `after` load separately: one
  // request can meet the old occupant in the first and the new one in the second.
  std::optional<Response> before(const Request& request, const RequestContext& context) override {
    return inner_.load()->before(request, context);
  }
  Response after(const Request& request, const RequestContext& context, Response response) override {
    return inner_.load()->after(request, context, std::move(response));
  }

 private:
  std::atomic<std::shared_ptr<Middleware>> inner_;
};

}  // namespace

// Held through a shared pointer by the accept threads, the jobs and `Running`, because the threads
// are detached and a connection may outlast the stop. Its fields are set without a lock, so each
// must be ready before the listeners that read it start: `plain` before the plain ones, `tls` and
// both TLS configurations before the TLS ones.
struct ListenerShared {
  ThreadPool pool;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::shared_ptr<ClientCounts> clients = std::make_shared<ClientCounts>();
  std::shared_ptr<LiveCount> accept_threads = std::make_shared<LiveCount>();
  BusyLog busy;
  ServeContext serve;  // the connection limits, the log, the stop flag and the pool's pressure, no host
  Pipeline plain;
  Pipeline tls;
  SharedTlsConfig tls_hello;                   // what TLS connections read their ClientHello with
  SharedTlsConfig tls_config;                  // what they go on with
  std::shared_ptr<AcmeChallenges> challenges;  // ACME only
};

namespace {

// The TLS configuration on the store that the ACME start gives, once the plain listeners
// answer the challenges.
Result<SharedTlsConfig> acme_tls_config(const TlsAcme& acme, const ListenerShared& shared) {
  // The starter gets the same challenge object that the plain pipeline's responder was built on,
  // so this must run after the plain listeners are up and before any TLS listener is bound.
  if (!acme.start) return fail("ACME needs a certificate starter");
  auto store = acme.start(shared.challenges, shared.log, shared.stop);
  if (!store) return fail(std::move(store.error()));
  return server_tls_config(std::move(*store));
}

// Runs on the accept thread. An early return closes the connection, since `socket` is owned here
// until a job takes it.
void queue_connection(platform::Socket socket, const platform::SocketAddress& peer, bool secure,
                      const std::shared_ptr<ListenerShared>& shared) {
  // Taken before the job is queued, so time spent waiting for a pool thread counts against the
  // client's first request.
  const auto accepted = Clock::now();
  auto& limits = shared->serve.limits;
  (void)socket.set_nodelay(true);
  // A send that would block waits a slice at a time; the write time-out is the writers' own.
  (void)socket.set_write_timeout(send_slice(limits.write_timeout));
  auto slot = client_count_up(shared->clients, peer.ip, limits.max_per_client);
  if (!slot) return;  // at its limit: closed without a word
  auto local = socket.local_address();
  if (!local) return;
  std::optional<platform::Socket> second;
  // The job takes the socket with it, so a second handle has to be made beforehand to have
  // something to answer on if the pool refuses. Should the duplicate fail, the refusal is still
  // logged but the client gets no answer.
  if (auto dup = socket.duplicate()) second.emplace(std::move(*dup));
  const ConnectionInfo info{*local, peer.ip, secure, accepted};
  PoolJob job;
  if (!secure) {
    // The closure owns `slot`, so the connection counts toward its client's limit while it is
    // still queued, not just while it is served.
    job = [socket = std::move(socket), info, slot = std::move(*slot), shared]() mutable {
      serve_server_plain_connection(std::move(socket), info, shared->plain, shared->serve);
    };
  } else {
    // The handshake happens on the pool thread, its ClientHello paced from the accept.
    job = [socket = std::move(socket), info, slot = std::move(*slot), shared]() mutable {
      serve_server_tls_connection(std::move(socket), shared->tls_hello, shared->tls_config, info, shared->tls,
                                  shared->serve);
    };
  }
  // A true result means the job was not taken. The accept loop can be held here for up to
  // `kPlaceWait`, during which new clients stay in the listener's backlog.
  if (pool_execute_within(shared->pool, std::move(job), kPlaceWait)) {
    busy_answer(std::move(second), peer.ip, *shared->log, shared->busy);
  }
  // Accepted: the second handle closes here.
}

void accept_loop(platform::Socket listener, std::shared_ptr<ListenerShared> shared, bool secure,
                 LiveHandle count, const std::string& where) {
  keep_spare_descriptor();
  for (;;) {
    auto accepted = listener.accept();
    // Checked before the accept's result, because the connection that ends the wait during a stop
    // is usually the one from `wake_accept`; it is dropped unserved.
    if (is_stopping(*shared->stop)) break;
    if (!accepted) {
      (void)accept_failed(listener, accepted.error(), !secure, *shared->log, where);
      // A failure that persists would make accept return at once each time; the pause keeps the
      // loop from spinning.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    queue_connection(std::move(accepted->socket), accepted->peer, secure, shared);
  }
  listener.close();  // closed before the count goes, so a finished stop leaves no listener
  in_flight_leave(count);
}

}  // namespace

// Writes a line at most once a second and counts the refusals between. With refusals at 0.0, 0.3,
// 0.6 and 1.2 s, the first is written, the next two raise `more_` to 2, and the fourth writes a
// line ending in "2 more". The lock is needed because the accept threads share one `BusyLog`.
void BusyLog::refused(EventLog& log, const platform::IpAddress& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_line_ && now - *last_line_ < 1s) {
    ++more_;
    last_client_ = client.to_string();
    return;
  }
  last_line_ = now;
  write_line(log, client.to_string());
}

// Refusals counted after the last line would otherwise go unlogged when no later one comes to
// carry them.
void BusyLog::flush(EventLog& log) {
  std::lock_guard lock(mu_);
  if (more_ > 0) write_line(log, last_client_);
}

// The caller must hold `mu_`. Resets the tally, so each counted refusal is reported in one line
// only.
void BusyLog::write_line(EventLog& log, const std::string& client) {
  std::string msg = client + " - - " + what_;
  if (more_ > 0) msg += " (" + std::to_string(more_) + " more " + verb_ + " since the last line)";
  more_ = 0;
  log_event(log, LogLevel::warn, event_, std::move(msg));
}

void write_busy_answer(platform::Socket& connection) {
  (void)connection.set_write_timeout(1s);
  (void)connection.send_all(kBusyAnswer);
  (void)connection.shutdown_write();
  // What the client sent while it waited for a place (a request, a ClientHello) is read away
  // without waiting: closed with unread bytes, the connection would be reset, and the reset can
  // throw the answer away before the client reads it.
  std::array<char, 4096> scratch;
  // The bound keeps a client that never stops sending from holding the accept thread: with full
  // reads the loop ends after 16 rounds of 4096 bytes. An error, the end of the stream or nothing
  // waiting ends it sooner.
  for (std::size_t discarded = 0; discarded < 65536;) {
    const auto n = connection.recv_within(scratch, std::chrono::nanoseconds(0));
    if (!n || *n == 0) break;
    discarded += *n;
  }
  connection.close();
}

void busy_answer(std::optional<platform::Socket> second, const platform::IpAddress& client, EventLog& log,
                 BusyLog& busy) {
  if (second) write_busy_answer(*second);
  busy.refused(log, client);
}

void wake_accept(const platform::SocketAddress& address) {
  platform::SocketAddress target = address;
  if (target.ip.is_unspecified())
    target.ip = target.ip.is_v4() ? platform::IpAddress::v4(127, 0, 0, 1) : *platform::parse_ip_address("::1");
  (void)platform::Socket::connect_tcp(target, 1s);
}

ServerConfig default_server_config() {
  return ServerConfig{};
}

std::string scheme_text(const Endpoint& endpoint) {
  return (endpoint.https ? "https://" : "http://") + endpoint.address.to_string();
}

Server::Server(ServerConfig config, std::shared_ptr<RouteHandler> handler)
    : config_(std::move(config)), handler_(std::move(handler)) {
  // Fills in a missing log here, so the rest of the class can dereference it unchecked.
  if (!config_.log) config_.log = std::make_shared<ConsoleLog>();
}

Server::~Server() {
  (void)stop();
}

// Holds `mu_` to the end, so `stop` and `bound_addresses` wait for a start under way. Once
// listeners may be running, each failure goes through `stop_running` before it is returned, and
// `running_` stays empty.
Result<void> Server::start() {
  std::lock_guard lock(mu_);
  // 1. Checks.
  if (running_) return fail("the server is already running");
  if (config_.http.empty() && config_.https.empty())
    return fail("no endpoints: add an http or https address");
  const bool acme = std::holds_alternative<TlsAcme>(config_.tls);
  if (!config_.https.empty() && std::holds_alternative<TlsNone>(config_.tls))
    return fail("https endpoints need a certificate");
  if (!config_.https.empty() && acme && config_.http.empty())
    return fail("ACME (HTTP-01) needs an http endpoint reachable on port 80");
  if (acme && std::get<TlsAcme>(config_.tls).domains.empty()) return fail("ACME needs at least one domain");

  // 2. The shared state and the pool.
  auto shared = std::make_shared<ListenerShared>();
  auto pool = new_thread_pool(config_.workers, config_.queue);
  if (!pool) return fail(std::move(pool.error()));
  shared->pool = std::move(*pool);
  shared->log = config_.log;
  shared->serve.limits =
      ConnectionLimits{config_.max_per_client, config_.max_requests, config_.write_timeout, config_.limits};
  shared->serve.log = config_.log;
  shared->serve.stop = shared->stop;
  shared->serve.upgrade_pump = config_.upgrade_pump;
  shared->serve.tls_upgrade_pump = config_.tls_upgrade_pump;
  shared->serve.pressure = shared->pool.pressure();
  shared->serve.slow_readers = std::make_shared<SlowReaderCuts>();
  if (acme) shared->challenges = std::make_shared<AcmeChallenges>();

  // 3. The plain pipeline.
  std::shared_ptr<ReplaceableMiddleware> redirect;
  // The responder goes in ahead of the redirect, which would send the challenge request to an
  // https listener that isn't bound until the certificate store exists.
  if (acme) shared->plain.middlewares.push_back(std::make_shared<AcmeChallengeResponder>(shared->challenges));
  if (!config_.https.empty() && config_.https_redirect) {
    // Starts with the configured port, which may be 0; `bind_all` puts in the real one later.
    redirect =
        std::make_shared<ReplaceableMiddleware>(std::make_shared<HttpsRedirect>(config_.https.front().port));
    shared->plain.middlewares.push_back(redirect);
  }
  for (const auto& m : config_.middlewares) shared->plain.middlewares.push_back(m);
  shared->plain.handler = handler_;

  Running started{{}, shared};
  const auto workers = std::to_string(config_.workers);
  // Stops at the first failure and leaves the listeners already running in `started`, for the
  // caller to shut down.
  auto bind_all = [&](const std::vector<platform::SocketAddress>& addresses, bool https) -> Result<void> {
    const char* scheme = https ? "https" : "http";
    for (const auto& address : addresses) {
      auto listener = platform::Socket::listen_tcp(address, 128);
      if (!listener)
        return fail(
            io_error(listener.error()).wrap(std::string("binding ") + scheme + "://" + address.to_string()));
      // Asks the socket for its address, since a configured port of 0 is only settled by the bind.
      auto bound = listener->local_address();
      if (!bound) return fail(io_error(bound.error()));
      const Endpoint endpoint{*bound, https};
      const std::string text = scheme_text(endpoint);
      // Counted before the thread exists, so a stop that follows at once can't find zero while the
      // loop is still starting.
      auto count = in_flight_enter(shared->accept_threads);
      // A lambda that captured the socket by move couldn't be copied; the shared holder keeps it
      // copyable, and the thread moves both parts out.
      auto holder =
          std::make_shared<std::pair<platform::Socket, LiveHandle>>(std::move(*listener), std::move(count));
      auto thread = platform::spawn_thread("listen-" + text, [holder, shared, https, text] {
        accept_loop(std::move(holder->first), shared, https, std::move(holder->second), text);
      });
      if (!thread) return fail(std::move(thread.error()).wrap("starting the listener for " + text));
      thread->detach();
      // Added only once its thread runs, so a stop wakes just the listeners that have an accept
      // loop.
      started.endpoints.push_back(endpoint);
      log_event(*config_.log, LogLevel::info, "listen.started",
                std::string(scheme) + " listening on " + text + "  (" + workers + " workers)");
      // True for the first TLS listener alone: with two http addresses the list holds 3 endpoints
      // after it and 4 after the next. This relies on the plain ones being bound first.
      if (https && redirect && started.endpoints.size() == config_.http.size() + 1)
        redirect->replace(std::make_shared<HttpsRedirect>(bound->port));
    }
    return {};
  };

  // 4. The plain listeners.
  if (auto r = bind_all(config_.http, false); !r) {
    stop_running(std::move(started), 2s);
    return r;
  }
  // 5. The TLS listeners.
  if (!config_.https.empty()) {
    auto tls_config = acme ? acme_tls_config(std::get<TlsAcme>(config_.tls), *shared) : tls_config_for_source(config_.tls);
    if (!tls_config) {
      stop_running(std::move(started), 2s);
      return fail(std::move(tls_config.error()));
    }
    shared->tls_config = std::move(*tls_config);
    auto hello = client_hello_front_config();
    if (!hello) {
      stop_running(std::move(started), 2s);
      return fail(std::move(hello.error()));
    }
    shared->tls_hello = std::move(*hello);
    shared->tls.middlewares.push_back(std::make_shared<SecurityHeaders>(Headers{}, false, config_.hsts));
    for (const auto& m : config_.middlewares) shared->tls.middlewares.push_back(m);
    shared->tls.handler = handler_;
    if (auto r = bind_all(config_.https, true); !r) {
      stop_running(std::move(started), 2s);
      return r;
    }
  }
  running_ = std::move(started);
  return {};
}

// The order matters: flag, wake, wait for the accept loops, and only then close the queue, so that
// no loop is still offering jobs to it. The logs are flushed after the drain to take in the late
// counts. False means one of the waits ran out; connections still busy keep the shared state alive
// through their jobs.
bool Server::stop_running(Running running, std::chrono::nanoseconds drain_time) {
  auto& shared = *running.shared;
  set_stop_flag(*shared.stop);
  // Wake every blocked accept with a connection of our own.
  for (const auto& endpoint : running.endpoints) wake_accept(endpoint.address);
  const bool ok1 = wait_pool_idle(*shared.accept_threads, 2s);
  close_pool_queue(shared.pool);
  const bool ok2 = wait_pool_idle(shared.pool, drain_time);
  shared.busy.flush(*shared.log);
  shared.serve.slow_readers->lines.flush(*shared.log);
  if (!ok1 || !ok2)
    log_event(*shared.log, LogLevel::warn, "server.drain_timeout",
              "stopped; some connections were still busy and were left to finish on their own");
  for (const auto& endpoint : running.endpoints)
    log_event(*shared.log, LogLevel::info, "listen.stopped", "stopped listening on " + scheme_text(endpoint));
  return ok1 && ok2;
}

bool Server::stop() {
  // Moved out under the lock but drained outside it, so other calls aren't held up by a slow
  // drain. A second `stop` meanwhile finds nothing and returns true at once, before the first has
  // finished.
  std::optional<Running> running;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  if (!running) return true;
  return stop_running(std::move(*running), config_.drain_time);
}

// Gives the addresses as bound, with real ports, plain endpoints first; empty when the server
// isn't running.
std::vector<Endpoint> Server::bound_addresses() const {
  std::lock_guard lock(mu_);
  return running_ ? running_->endpoints : std::vector<Endpoint>{};
}

}  // namespace qv
