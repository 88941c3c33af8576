// A stand-alone HTTP and HTTPS server: its listeners with one accept thread each, one pipeline
// per scheme, one thread pool, one event log; started, and stopped with a drain. Dropping it
// stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "qvserver/src/conn/serve.hpp"
#include "qvserver/src/conn/shared_state.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

// A shared TLS server configuration (made by the TLS module).
class ServerTlsConfig;

// Where the certificate for the https listeners comes from.
struct TlsNone {};
struct TlsCertificateFiles {
  std::filesystem::path cert_file;  // PEM certificate chain
  std::filesystem::path key_file;   // PEM private key
};
struct TlsReady {
  std::shared_ptr<const ServerTlsConfig> config;
};
class AcmeChallenges;
class CertResolver;

// ACME HTTP-01; the plain listeners answer the challenges. Once they listen, the server calls
// `start` with its challenge map, its log and its stop flag: it obtains the certificate,
// starts the renewal that lasts until the flag is raised, and gives the store the HTTPS
// listeners present. Its error ends the start.
using AcmeStart = std::function<Result<std::shared_ptr<CertResolver>>(
    std::shared_ptr<AcmeChallenges>, std::shared_ptr<EventLog>, std::shared_ptr<StopFlag>)>;
struct TlsAcme {
  std::vector<std::string> domains;
  AcmeStart start;
};
using TlsSource = std::variant<TlsNone, TlsCertificateFiles, TlsReady, TlsAcme>;

struct ServerConfig {
  std::vector<platform::SocketAddress> http;             // bound in order
  std::vector<platform::SocketAddress> https;            // bound in order after every http one
  std::vector<std::shared_ptr<Middleware>> middlewares;  // after the built-in ones
  TlsSource tls;
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds drain_time{10000};
  RequestLimits limits;
  std::shared_ptr<EventLog> log;  // a ConsoleLog unless set
  std::uint64_t workers = 32;     // 0 counts as 1
  std::uint64_t queue = 64;
  std::uint64_t max_per_client = 16;
  std::uint64_t max_requests = 100;
  bool https_redirect = true;
  bool hsts = false;
  UpgradePump upgrade_pump;  // where plain connections go after a 101 answer; none: closed
  TlsUpgradePump tls_upgrade_pump;  // the same for TLS connections
};

ServerConfig default_server_config();

// One bound address: "http://127.0.0.1:8080", "https://[::1]:8443".
struct Endpoint {
  platform::SocketAddress address;  // as bound: a configured port 0 shows the port chosen
  bool https = false;
  bool operator==(const Endpoint&) const = default;
};
std::string scheme_text(const Endpoint& endpoint);

// What the running server, its accept threads and its connection jobs share.
struct ListenerShared;

class Server {
 public:
  Server(ServerConfig config, std::shared_ptr<RouteHandler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks, binds every address and starts the accept threads; on failure nothing stays.
  Result<void> start();
  // Stops accepting, drains, answers whether everything ended within the drain time.
  bool stop();
  [[nodiscard]] std::vector<Endpoint> bound_addresses() const;
  [[nodiscard]] const ServerConfig& config() const { return config_; }

 private:
  struct Running {
    std::vector<Endpoint> endpoints;
    std::shared_ptr<ListenerShared> shared;
  };
  static bool stop_running(Running running, std::chrono::nanoseconds drain_time);

  ServerConfig config_;
  std::shared_ptr<RouteHandler> handler_;
  mutable std::mutex mu_;
  std::optional<Running> running_;
};

inline Result<void> start_server(Server& server) {
  return server.start();
}
inline bool stop_server(Server& server) {
  return server.stop();
}
inline std::vector<Endpoint> bound_addresses(const Server& server) {
  return server.bound_addresses();
}

// How long a new connection waits for a place in a full pool before it is refused: the
// connections behind it wait in the listen queue and get the places in the order they came.
inline constexpr std::chrono::milliseconds kPlaceWait{1000};

// The "conn.busy" warnings of one pool's refusals, so that a flood of connections writes a line
// a second rather than one each: the first refusal after a quiet second is logged on its own;
// refusals in the second after a line are only counted, and the next line (at the first refusal
// after that second, or at `flush` when the pool stops) says how many there were.
class BusyLog {
 public:
  BusyLog() = default;
  // The lines of another kind of refusal: `event`, "<client> - - <what>", and "(N more <verb>
  // since the last line)".
  BusyLog(std::string event, std::string what, std::string verb)
      : event_(std::move(event)), what_(std::move(what)), verb_(std::move(verb)) {}
  void refused(EventLog& log, const platform::IpAddress& client, Clock::time_point now = Clock::now());
  void flush(EventLog& log);

 private:
  void write_line(EventLog& log, const std::string& client);
  std::string event_ = "conn.busy";
  std::string what_ = "503 0B queue full";
  std::string verb_ = "refused";
  std::mutex mu_;
  std::optional<Clock::time_point> last_line_;
  std::uint64_t more_ = 0;
  std::string last_client_;
};

// The connections cut for reading their answers too slowly while their pool had jobs waiting:
// counted, and logged as "conn.slow_reader" a line a second at most.
struct SlowReaderCuts {
  std::atomic<std::uint64_t> count{0};
  BusyLog lines{"conn.slow_reader", "answer cut: read too slowly while connections waited", "cut"};
  void cut(EventLog& log, const platform::IpAddress& client) {
    count.fetch_add(1);
    lines.refused(log, client);
  }
};

// Answers a connection the pool refused: the 90-byte 503 on the second handle (when there is
// one, with a 1 s send time-out), and the "conn.busy" warning through `busy`.
void busy_answer(std::optional<platform::Socket> second, const platform::IpAddress& client, EventLog& log,
                 BusyLog& busy);

// Writes the busy answer on `connection` (1 s send time-out), reads away what the client sent
// without waiting, and closes it.
void write_busy_answer(platform::Socket& connection);

// Wakes an accept thread blocked on `address` with a connection of its own (an unspecified
// address is reached through the loopback address of its family); a failed connect is ignored.
void wake_accept(const platform::SocketAddress& address);

// The exact bytes of the busy answer.
inline constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 2\r\n"
    "Connection: close\r\n\r\n";

}  // namespace qv
