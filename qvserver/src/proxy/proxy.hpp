// The reverse proxy: a route handler that forwards requests under a host's proxy routes to a
// back end close by over a new plain HTTP/1.1 connection and streams its answer back; other
// requests go to the handler it wraps. WebSocket upgrades leave as an upgraded body for the
// connection code, which hands them to the byte pump.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/conn/serve.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"
#include "qvserver/src/proxy/proxy_route.hpp"
#include "qvserver/src/tls/tls_stream.hpp"

namespace qv {

inline constexpr std::chrono::milliseconds kProxyConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kProxyWriteTimeout{30000};
inline constexpr std::size_t kProxyHeadStep = 8192;
inline constexpr std::size_t kProxyHeadLimit = 65536;
inline constexpr std::size_t kPumpBuffer = 16384;
inline constexpr std::chrono::milliseconds kPumpSlice{10};

// The route that serves `path`: the longest matching path, the last of equally long ones.
const ProxyRoute* choose_proxy_route(const std::vector<ProxyRoute>& routes, std::string_view path);

// Whether the request asks for a WebSocket upgrade (GET, HTTP/1.1, Connection: upgrade and
// Upgrade: websocket).
bool wants_websocket_upgrade(const Request& request);

// The name the site administration's session cookie has; never forwarded to a back end.
inline constexpr std::string_view kSiteAdminCookie = "qv_site_admin";

// A `cookie` value without its `qv_site_admin` pieces (empty when nothing else is left).
std::string strip_site_admin_cookie(std::string_view value);

// The request head sent to the back end, from the request line to the empty line.
std::string build_backend_request_head(const Request& request, const RequestContext& context, bool upgrade);

// The back end's answer head.
struct BackendHead {
  Headers headers;  // as the back end spelled the names; values trimmed
  std::uint16_t status = 0;
  std::string rest;  // bytes read after the head
};

// What went wrong while talking to the back end.
struct ProxyError {
  std::string text;
  bool timed_out = false;  // a read waited the route's time-out without a byte
};

// Parses one complete head (the bytes before CR LF CR LF): "malformed response head" on error.
std::optional<BackendHead> parse_backend_head(std::string_view head);

// Reads the answer head in 8 KiB steps, skipping 1xx heads other than 101. `buffer` holds
// bytes already read. A head that with its empty line holds more than kProxyHeadLimit bytes is
// refused, each interim head on its own.
std::expected<BackendHead, ProxyError> read_backend_response_head(const platform::Socket& backend,
                                                                   std::string buffer = {});

// A decimal number that fits in 64 bits ("+" allowed in front), else none.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The answer for the client from the back end's head; the socket moves into its body.
std::expected<Response, ProxyError> relay_backend_response(std::string_view method, BackendHead head,
                                                           platform::Socket backend, bool upgrade,
                                                           std::chrono::milliseconds timeout);

// Logs "proxy.failed" at warn and answers the plain status text.
Response proxy_failure_response(EventLog& log, std::uint16_t status, const ProxyRoute& route,
                                std::string_view phase, std::string_view error);

class ProxyHandler final : public RouteHandler {
 public:
  ProxyHandler(std::vector<ProxyRoute> routes, std::shared_ptr<RouteHandler> inner, std::shared_ptr<EventLog> log)
      : routes_(std::move(routes)), inner_(std::move(inner)), log_(std::move(log)) {}
  Response handle(const Request& request, const RequestContext& context) override;

 private:
  std::vector<ProxyRoute> routes_;
  std::shared_ptr<RouteHandler> inner_;
  std::shared_ptr<EventLog> log_;
};

// Joins a plain client and the back end after a 101 answer until either closes, nothing moves
// for the body's idle limit, or the server stops; the back end is closed on return.
platform::IoResult<void> pump_upgraded_plain(const platform::Socket& client, UpgradedBody body,
                                             std::string leftover, const StopFlag& stop);

// The same over a TLS client's stream: pending records are written out before each wait and
// decrypted plaintext already held counts as data; bytes for the client are sent at once.
platform::IoResult<void> pump_upgraded_tls(ServerTlsStream& client, UpgradedBody body, std::string leftover,
                                           const StopFlag& stop);

// The pumps in the form the connection code takes.
UpgradePump plain_upgrade_pump();
TlsUpgradePump tls_upgrade_pump();

}  // namespace qv
