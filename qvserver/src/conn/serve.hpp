// Serving one accepted connection on one pool thread, from its first request to its close:
// wait, read within the limits, run the pipeline, write, count, log, keep alive or close.
// The loop runs over a `ConnectionIo` so that plain sockets and TLS streams share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket.hpp"
#include "qvserver/src/conn/shared_state.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/http/request_reader.hpp"
#include "qvserver/src/http/response_writer.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

struct ConnectionLimits {
  std::uint64_t max_per_client = 16;               // open connections per client address (accept loops)
  std::uint64_t max_requests = 100;                // requests served on one connection
  // the longest a client may leave what was sent to it unanswered
  std::chrono::milliseconds write_timeout = default_write_timeout();
  RequestLimits request;                           // its idle_timeout is also the keep-alive wait
};

// Where an upgraded (101) connection goes: the reverse proxy's pump for plain clients. It gets
// the client socket, the upgraded body, the bytes the client sent after its request and the
// stop flag, and closes the back end before it returns.
using UpgradePump = std::function<void(const platform::Socket& client, UpgradedBody body,
                                       std::string leftover, const StopFlag& stop)>;
// The same for a TLS client: the pump reads and writes through the client's TLS stream.
class ServerTlsStream;
struct SlowReaderCuts;
using TlsUpgradePump = std::function<void(ServerTlsStream& client, UpgradedBody body, std::string leftover,
                                          const StopFlag& stop)>;

struct ServeContext {
  ConnectionLimits limits;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<StopFlag> stop;
  std::string host;                      // empty for a stand-alone server
  std::shared_ptr<HostMetrics> metrics;  // a node host's counters; none for a server
  UpgradePump upgrade_pump;              // none: an upgraded connection's back end is closed at once
  TlsUpgradePump tls_upgrade_pump;       // the same over TLS
  PoolPressure pressure;                 // the pool the connections run on; none: no pressure
  // Where answers waiting on their clients wait without their pool's place; none: they keep it.
  std::shared_ptr<ClientWaitPlaces> waits;
  // Where the connections cut for reading too slowly under pressure are counted and logged.
  std::shared_ptr<SlowReaderCuts> slow_readers;
};

// Whether a request belongs to the loop's host (empty: always).
using HostCheck = std::function<bool(const Request&)>;

// The transport under a connection loop.
class ConnectionIo {
 public:
  virtual ~ConnectionIo() = default;
  // Ready to read (a byte, or the end of the stream) within `timeout`; nothing consumed.
  virtual platform::IoResult<bool> wait_readable(std::chrono::nanoseconds timeout) = 0;
  // `began`: when the request began, if before the read (see `read_request`).
  virtual ReadResult<Request> read_request(std::string& buffer, const RequestLimits& limits,
                                           const PoolPressure& pressure,
                                           std::optional<Clock::time_point> began) = 0;
  virtual platform::IoResult<std::uint64_t> write_response(Response response, bool is_head, bool keep_alive,
                                                           const WriteRule& rule) = 0;
  // The TLS facts for the request context; none on a plain connection.
  virtual std::optional<TlsInfo> tls_info() = 0;
  // Ends the connection after its last answer (lingering close, or the TLS close).
  virtual void close_after_answer() = 0;
  // Makes the connection's close a reset that drops what it still has queued for the client.
  virtual void abort() = 0;
  // Gives the connection to the proxy's pump; when it returns, ends the stream.
  virtual void hand_over_upgraded(UpgradedBody body, std::string leftover, const ServeContext& context) = 0;
  // A TLS handshake has begun and not finished: the client is not idle but in the middle of it.
  virtual bool mid_handshake() { return false; }
};

// The plain-socket transport.
class PlainConnectionIo final : public ConnectionIo {
 public:
  explicit PlainConnectionIo(platform::Socket socket) : socket_(std::move(socket)) {}
  platform::IoResult<bool> wait_readable(std::chrono::nanoseconds timeout) override;
  ReadResult<Request> read_request(std::string& buffer, const RequestLimits& limits,
                                   const PoolPressure& pressure,
                                   std::optional<Clock::time_point> began) override;
  platform::IoResult<std::uint64_t> write_response(Response response, bool is_head, bool keep_alive,
                                                   const WriteRule& rule) override;
  std::optional<TlsInfo> tls_info() override { return std::nullopt; }
  void close_after_answer() override;
  void abort() override;
  void hand_over_upgraded(UpgradedBody body, std::string leftover, const ServeContext& context) override;
  [[nodiscard]] const platform::Socket& socket() const { return socket_; }

 private:
  platform::Socket socket_;
  SentTally sent_;
};

// The connection loop over any transport. `first` is a request the caller already read. The
// connection's client counts go closing just before the answer it closes after (not before an
// upgrade) and are given back when the loop ends.
void serve_connection(ConnectionIo& io, const ConnectionInfo& info, const Pipeline& pipeline,
                      const ServeContext& context, std::string buffer, std::optional<Request> first,
                      const HostCheck& host_check, ConnectionSlots slots = {});

// The loop over a plain socket; the socket is closed on return, after the counts are given back.
void serve_server_plain_connection(platform::Socket socket, const ConnectionInfo& info,
                                   const Pipeline& pipeline, const ServeContext& context,
                                   std::string buffer = {}, std::optional<Request> first = {},
                                   const HostCheck& host_check = {}, ConnectionSlots slots = {});

// A client that has just had an answer on a kept-alive connection may already be sending its
// next request; closing under it would lose that request.
inline constexpr std::chrono::milliseconds kNextRequestGrace{100};

// When an idle wait gives its thread up: once `grace_end` has passed while `pressure` is on.
struct IdleRule {
  PoolPressure pressure;
  Clock::time_point grace_end;
};

// Waits in slices of at most 100 ms for a byte: false when `wait` passed, the server is
// stopping, the transport failed, or the rule gave the thread up (checked at every slice).
bool keep_alive_wait(ConnectionIo& io, std::chrono::nanoseconds wait, const StopFlag& stop,
                     const IdleRule& rule = {});
bool keep_alive_wait(const platform::Socket& socket, std::chrono::nanoseconds wait, const StopFlag& stop,
                     const IdleRule& rule = {});

// The answer to a failed read (none for a silent close): "<code> <reason>\n" with
// Connection: close, logged with method and path "-", then the connection is ended.
void conn_error_answer(ConnectionIo& io, std::optional<std::uint16_t> status, const ConnectionInfo& info,
                       const ServeContext& context, Clock::time_point start);

}  // namespace qv
