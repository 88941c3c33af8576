/*
 * Passes requests whose path matches a route to a back end over plain TCP and brings the answer
 * back. The handler opens a connection for each such request, sends a rebuilt head and then the
 * body, and reads the answer's head. The socket then moves on: into a body source that streams the
 * rest of the answer, or, after a 101, into an upgraded body. The pumps at the end take such an
 * upgraded body and copy bytes both ways until a side closes or fails, nothing moves for the idle
 * limit, or the stop flag is set. A failure up to the relaying of the head becomes a logged 502 or
 * 504.
 */
#include "qvserver/src/proxy/proxy.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/lib/client_address.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/tls/tls_stream.hpp"

namespace qv {

namespace {

using platform::Socket;

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Calls `each` with every comma-separated token of `value`, trimmed, skipping empty ones.
template <class Each>
void for_each_token(std::string_view value, Each&& each) {
  while (true) {
    const auto comma = value.find(',');
    // Without a comma `comma` is npos and `substr` takes all that is left, so the last token is
    // handled before the return below.
    const auto token = trim_space_tab(value.substr(0, comma));
    if (!token.empty()) each(token);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

bool has_token(std::optional<std::string_view> value, std::string_view wanted) {
  if (!value) return false;
  bool found = false;
  for_each_token(*value, [&](std::string_view token) { found = found || iequals(token, wanted); });
  return found;
}

// Covers headers that hold for one connection only, a client's own claims about its address, and
// those the head builder writes itself. Entries must be lower case, because they are compared with
// a lowered name.
constexpr std::array<std::string_view, 16> kDroppedRequestHeaders = {
    "te",         "expect",           "trailer",          "upgrade",           "forwarded",
    "x-real-ip",  "connection",       "keep-alive",       "content-length",    "x-forwarded-for",
    "proxy-connection", "x-forwarded-host", "transfer-encoding", "x-forwarded-proto",
    "proxy-authenticate", "proxy-authorization"};

// The length is dropped here because it travels as a number in `ReaderBody` instead. Entries must
// be lower case, as above.
constexpr std::array<std::string_view, 11> kDroppedAnswerHeaders = {
    "te",         "trailer", "upgrade", "connection", "keep-alive", "proxy-connection", "proxy-authenticate",
    "proxy-authorization", "date", "server", "content-length"};

// The names listed by every header named `connection` (lower case).
std::vector<std::string> connection_tokens(const Headers& headers) {
  std::vector<std::string> tokens;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "connection")) continue;
    for_each_token(value, [&](std::string_view token) { tokens.push_back(lowered(token)); });
  }
  return tokens;
}

// Compares exactly, so both sides must be lowered already: `connection_tokens` does it for the
// names, the caller for `lower_name`.
bool listed(const std::vector<std::string>& names, std::string_view lower_name) {
  return std::find(names.begin(), names.end(), lower_name) != names.end();
}

// The client's address as text; an IPv4-mapped IPv6 address as IPv4.
std::string forwarded_for(const platform::IpAddress& ip) {
  return fold_client_address(ip).to_string();
}

// Keeps whether the error was a time-out beside its text, since the handler picks 504 or 502 by
// it.
ProxyError error_of(std::error_code ec) { return {ec.message(), platform::is_timeout(ec)}; }

// The answer's body: the bytes read behind the head, then the back-end socket until its end.
class BackendSource final : public ByteSource {
 public:
  BackendSource(std::string rest, Socket backend) : rest_(std::move(rest)), backend_(std::move(backend)) {}
  platform::IoResult<std::size_t> read(std::span<char> buf) override {
    // The bytes that came with the head go out first. A call that serves them returns without
    // touching the socket, even when `buf` has room left, so it never blocks while there is
    // something to give.
    if (offset_ < rest_.size()) {
      const auto n = std::min(buf.size(), rest_.size() - offset_);
      std::copy_n(rest_.data() + offset_, n, buf.data());
      offset_ += n;
      // Swapping with an empty string frees the memory, which a long download would otherwise hold
      // to its end. Offset and size are then both 0, so `ready_bytes` gives 0.
      if (offset_ == rest_.size()) std::string().swap(rest_), offset_ = 0;
      return n;
    }
    return backend_.recv(buf);
  }
  // Counts only what can be read without waiting on the socket.
  std::size_t ready_bytes() const override { return rest_.size() - offset_; }

 private:
  std::string rest_;
  std::size_t offset_ = 0;
  Socket backend_;
};

// Connects to `upstream` ("host:port", "[v6]:port"): each resolved address in turn.
std::expected<Socket, ProxyError> connect_upstream(std::string_view upstream) {
  const auto target = split_upstream(upstream);
  if (!target) return std::unexpected(ProxyError{"no address"});
  auto addresses = platform::resolve_tcp(target->host, target->port);
  if (!addresses) return std::unexpected(error_of(addresses.error()));
  ProxyError last{"no address"};
  for (const auto& address : *addresses) {
    auto socket = Socket::connect_tcp_blocking(address, kProxyConnectTimeout);
    if (socket) return std::move(*socket);
    last = error_of(socket.error());
  }
  return std::unexpected(last);
}

// The whole text must be a number from 100 to 599: "200" passes, while "20x" fails because
// `from_chars` stops before the end. One leading "+" is skipped.
std::optional<std::uint16_t> parse_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 100 || value > 599) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The longest matching route wins, and of two equally long ones the later. A match ends at a
// segment border: "/api" takes "/api" and "/api/x" but not "/apix". The route "/" matches every
// path, so it serves what no longer route takes. Null means that no route fits.
const ProxyRoute* choose_proxy_route(const std::vector<ProxyRoute>& routes, std::string_view path) {
  const ProxyRoute* best = nullptr;
  for (const auto& route : routes) {
    const bool matches = route.path == "/" || path == route.path ||
                         (path.starts_with(route.path) && path.size() > route.path.size() &&
                          path[route.path.size()] == '/');
    if (matches && (best == nullptr || route.path.size() >= best->path.size())) best = &route;
  }
  return best;
}

// Both headers are searched as token lists without regard to case, so "Connection: keep-alive,
// Upgrade" counts. The result decides both how the request head ends and whether a 101 answer is
// accepted.
bool wants_websocket_upgrade(const Request& request) {
  return request.method == "GET" && request.http11 && has_token(header_value(request, "connection"), "upgrade") &&
         has_token(header_value(request, "upgrade"), "websocket");
}

// Keeps the site's admin cookie from reaching the back end. With that cookie in the middle, "a=1;
// (admin cookie); b=2" becomes "a=1; b=2". The name must match exactly, case included.
std::string strip_site_admin_cookie(std::string_view value) {
  std::string out;
  bool dropped = false;
  std::string_view rest = value;
  while (true) {
    const auto semicolon = rest.find(';');
    const auto piece = trim_space_tab(rest.substr(0, semicolon));
    const auto name = trim_space_tab(piece.substr(0, piece.find('=')));
    if (name == kSiteAdminCookie) {
      dropped = true;
    } else if (!piece.empty()) {
      if (!out.empty()) out += "; ";
      out += piece;
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  // When nothing was dropped the value goes back exactly as it came, not with its spacing and
  // separators rebuilt.
  return dropped ? out : std::string(value);
}

// Gives the head complete with its empty line, so the body can be sent right behind it. The
// client's headers keep their order, and the proxy's own lines follow them.
std::string build_backend_request_head(const Request& request, const RequestContext& context, bool upgrade) {
  std::string head;
  head.reserve(512);
  head += request.method;
  head += ' ';
  head += request.path;
  if (request.query) {
    head += '?';
    head += *request.query;
  }
  head += request.http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
  const auto tokens = connection_tokens(request.headers);
  for (const auto& [name, value] : request.headers) {
    const auto lower_name = lowered(name);
    // A name holding "_" is dropped: a back end that maps headers to CGI-style variables would merge
    // `X_Forwarded_For` with the proxy's own `X-Forwarded-For`. `host` stays even when `connection` names it.
    if (std::find(kDroppedRequestHeaders.begin(), kDroppedRequestHeaders.end(), lower_name) !=
            kDroppedRequestHeaders.end() ||
        lower_name.contains('_') || (lower_name != "host" && listed(tokens, lower_name))) {
      continue;
    }
    if (lower_name == "cookie") {
      const auto kept = strip_site_admin_cookie(value);
      // A header that held nothing but the admin cookie is left out altogether rather than sent
      // empty.
      if (trim_space_tab(kept).empty()) continue;
      head += name + ": " + kept + "\r\n";
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  head += "X-Forwarded-For: " + forwarded_for(context.client_ip) + "\r\n";
  head += context.secure ? "X-Forwarded-Proto: https\r\n" : "X-Forwarded-Proto: http\r\n";
  if (const auto host = header_value(request, "host")) head += "X-Forwarded-Host: " + std::string(*host) + "\r\n";
  const bool bodiless_method = request.method == "GET" || request.method == "HEAD" || request.method == "DELETE" ||
                               request.method == "OPTIONS";
  // The client's own framing headers were dropped, so the length is stated anew from the body in
  // memory. A POST without a body still says "Content-Length: 0", while a GET without one says
  // nothing.
  if (!request.body.empty() || !bodiless_method) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  // "Connection: close" asks the back end to end the connection after its answer; `BackendSource`
  // reads until that end, which is also what marks the end of a body without a length.
  head += upgrade ? "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

// Takes a head without its closing empty line, so the last header line has no line break behind
// it. Bytes that aren't valid UTF-8 are replaced before parsing. One bad line makes the whole head
// invalid.
std::optional<BackendHead> parse_backend_head(std::string_view bytes) {
  const std::string text = utf8_replacing(bytes);
  std::string_view rest = text;
  const auto line_end = rest.find("\r\n");
  const std::string_view first = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
  const auto space = first.find(' ');
  // "HTTP/1.1 200 OK" splits at its first space. The reason text after the status is ignored and
  // may be missing.
  if (!first.substr(0, space).starts_with("HTTP/1.") || space == std::string_view::npos) return std::nullopt;
  const auto after = first.substr(space + 1);
  const auto status = parse_status(after.substr(0, after.find(' ')));
  if (!status) return std::nullopt;
  BackendHead head;
  head.status = *status;
  while (line_end != std::string_view::npos && !rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    const auto colon = line.find(':');
    // Refuses a line without a colon, with an empty name, or with a space before the colon, such
    // as "Name : x" or a continuation line that starts with a space.
    if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find(' ') != std::string_view::npos) {
      return std::nullopt;
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ascii_space(line.substr(colon + 1))));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return head;
}

// Reads until a final head is complete, starting with whatever `buffer` already holds. Bytes past
// the empty line belong to the body or the upgraded stream and are handed on in `rest`.
std::expected<BackendHead, ProxyError> read_backend_response_head(const platform::Socket& backend,
                                                                   std::string buffer) {
  while (true) {
    // A head counts with its empty line against the limit, however the bytes arrived: a read
    // may bring the empty line together with the bytes that carry the head past the limit.
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 > kProxyHeadLimit) {
      return std::unexpected(ProxyError{"response head too large"});
    }
    if (end != std::string::npos) {
      auto head = parse_backend_head(std::string_view(buffer).substr(0, end));
      if (!head) return std::unexpected(ProxyError{"malformed response head"});
      head->rest = buffer.substr(end + 4);
      // Interim answers (1xx) are skipped: after "100 Continue" the loop goes on with the bytes
      // behind it, which may already hold the real head. 101 is final, because the connection
      // changes protocol there.
      if (head->status >= 200 || head->status == 101) return std::move(*head);
      buffer = std::move(head->rest);
      continue;
    }
    if (buffer.size() > kProxyHeadLimit) return std::unexpected(ProxyError{"response head too large"});
    // Read into the buffer's own tail: no step buffer to copy from.
    const std::size_t at = buffer.size();
    buffer.resize(at + kProxyHeadStep);
    auto got = backend.recv(std::span(buffer.data() + at, kProxyHeadStep));
    // Shrinks to what really arrived, and to the old size on an error. Otherwise the zero bytes
    // added by the resize would be searched and counted as part of the head.
    buffer.resize(at + (got ? *got : 0));
    if (!got) return std::unexpected(error_of(got.error()));
    if (*got == 0) return std::unexpected(ProxyError{"closed before answering"});
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value can't wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly the 64-bit maximum and passes, and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes over the head and the socket and turns them into the response. No body byte is read from
// the socket here; that happens when the response's body is read.
std::expected<Response, ProxyError> relay_backend_response(std::string_view method, BackendHead head,
                                                           platform::Socket backend, bool upgrade,
                                                           std::chrono::milliseconds timeout) {
  Response response;
  response.status = head.status;
  if (head.status == 101) {
    if (!upgrade) return std::unexpected(ProxyError{"an upgrade nobody asked for"});
    // These headers skip the drop list used below: `Connection` and `Upgrade` must reach the
    // client, as they are part of the handshake.
    for (auto& [name, value] : head.headers) {
      if (iequals(name, "date") || iequals(name, "server")) continue;
      response.headers.emplace_back(std::move(name), std::move(value));
    }
    response.body = UpgradedBody{std::move(head.rest), timeout, std::move(backend)};
    return response;
  }
  std::vector<std::string_view> lengths;
  bool chunked = false;
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "content-length")) lengths.push_back(value);
    if (iequals(name, "transfer-encoding")) chunked = true;
  }
  // Repeated lengths must be the same text: "5" twice passes, "5" and "05" don't. Differing ones
  // leave unclear where the body ends, so the answer is refused, even a chunked one.
  if (std::any_of(lengths.begin(), lengths.end(), [&](std::string_view v) { return v != lengths.front(); })) {
    return std::unexpected(ProxyError{"conflicting Content-Length"});
  }
  std::optional<std::uint64_t> length;
  // With `Transfer-Encoding` present a length is ignored, and the body runs until the back end
  // closes.
  if (!chunked && !lengths.empty()) {
    length = parse_content_length(lengths.front());
    if (!length) return std::unexpected(ProxyError{"bad Content-Length"});
  }
  // Gathered before the loop because a `Connection` line may come after a header it names.
  const auto tokens = connection_tokens(head.headers);
  for (auto& [name, value] : head.headers) {
    const auto lower_name = lowered(name);
    if (std::find(kDroppedAnswerHeaders.begin(), kDroppedAnswerHeaders.end(), lower_name) !=
            kDroppedAnswerHeaders.end() ||
        listed(tokens, lower_name)) {
      continue;
    }
    response.headers.emplace_back(std::move(name), std::move(value));
  }
  // A HEAD answer that states a length goes on to the reader body instead: `Content-Length` was
  // dropped from the headers, so `ReaderBody` is what still carries the number.
  if (head.status == 204 || head.status == 304 || (method == "HEAD" && !chunked && lengths.empty())) {
    return response;  // the back end closes with `backend`
  }
  response.body = ReaderBody{std::make_unique<BackendSource>(std::move(head.rest), std::move(backend)), length};
  return response;
}

// The log line gets the back end, the phase and the error; the client gets only the plain status.
Response proxy_failure_response(EventLog& log, std::uint16_t status, const ProxyRoute& route,
                                std::string_view phase, std::string_view error) {
  LogEvent event;
  event.event = "proxy.failed";
  event.level = LogLevel::warn;
  event.msg = std::to_string(status) + " from back end " + route.upstream + ": " + std::string(phase) + ": " +
              std::string(error);
  log.event(event);
  return plain_status_response(status);
}

// A path without a route goes to the inner handler untouched. Otherwise the steps run in order on
// one new socket, and the first failure ends the request.
Response ProxyHandler::handle(const Request& request, const RequestContext& context) {
  const ProxyRoute* route = choose_proxy_route(routes_, request.path);
  if (route == nullptr) return inner_->handle(request, context);
  auto fail = [&](std::uint16_t status, std::string_view phase, const ProxyError& error) {
    return proxy_failure_response(*log_, status, *route, phase, error.text);
  };
  auto backend = connect_upstream(route->upstream);
  if (!backend) return fail(502, "connect", backend.error());
  // The read time-out bounds each single wait for bytes, not the whole answer, so a slow but
  // steady download may last longer than the route's `timeout`.
  for (auto set : {backend->set_nodelay(true), backend->set_read_timeout(route->timeout),
                   backend->set_write_timeout(kProxyWriteTimeout)}) {
    if (!set) return fail(502, "send", error_of(set.error()));
  }
  const bool upgrade = wants_websocket_upgrade(request);
  if (auto sent = backend->send_all(build_backend_request_head(request, context, upgrade)); !sent) {
    return fail(502, "send", error_of(sent.error()));
  }
  if (!request.body.empty()) {
    if (auto sent = backend->send_all(request.body); !sent) return fail(502, "send", error_of(sent.error()));
  }
  auto head = read_backend_response_head(*backend);
  // Only a time-out while waiting for the head gives 504. A failed connect gives 502 even when it
  // timed out.
  if (!head) return fail(head.error().timed_out ? 504 : 502, head.error().timed_out ? "wait" : "answer", head.error());
  // For an upgrade the route's time-out becomes the pump's idle limit.
  auto relayed = relay_backend_response(request.method, std::move(*head), std::move(*backend), upgrade, route->timeout);
  if (!relayed) return fail(502, "answer", relayed.error());
  return std::move(*relayed);
}

namespace {

// Never waits, unlike `recv` on this socket, which may block for the route's read time-out and
// hold up the client's bytes meanwhile. "Nothing there" comes back as the error EAGAIN, apart from
// 0, which means the back end closed.
platform::IoResult<std::size_t> recv_now(const Socket& socket, std::span<char> buf) {
  while (true) {
    const auto n = ::recv(socket.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::error_code(EAGAIN, std::system_category()));
    return std::unexpected(platform::last_error());
  }
}

// The client side of a pump over a plain socket.
class PlainPumpClient {
 public:
  explicit PlainPumpClient(const Socket& socket) : socket_(socket) {}
  int fd() const { return socket_.fd(); }
  // Bytes already waiting beyond the socket: never on a plain socket.
  platform::IoResult<bool> ready_before_poll() { return false; }
  // The bounded wait keeps a wake-up without data from holding up the other direction.
  platform::IoResult<std::size_t> read_slice(std::span<char> buf) { return socket_.recv_within(buf, kPumpSlice); }
  platform::IoResult<void> send(std::string_view data) { return socket_.send_all(data); }

 private:
  const Socket& socket_;
};

// The client side of a pump over a TLS stream: pending records go out before each wait, and
// plaintext already decrypted counts as data.
class TlsPumpClient {
 public:
  explicit TlsPumpClient(ServerTlsStream& stream) : stream_(stream) {}
  int fd() const { return stream_.socket().fd(); }
  // Poll sees only the socket, not what the TLS layer holds. Records still to be sent would wait
  // there for the next write, and plaintext already decrypted would lie unread until the client
  // sent more.
  platform::IoResult<bool> ready_before_poll() {
    if (auto w = stream_.write_pending(); !w) return std::unexpected(w.error());
    return stream_.has_ready_input();
  }
  platform::IoResult<std::size_t> read_slice(std::span<char> buf) {
    // Set anew for each read. The socket may be readable with only part of a record there, and the
    // read then gives up after one slice; the time-out it returns isn't an error to the pump.
    stream_.read_deadline = Clock::now() + kPumpSlice;
    auto got = tls_read_with_deadline(stream_, buf);
    if (!got && got.error() == TlsErrc::read_deadline_passed) {
      return std::unexpected(make_error_code(platform::IoErrc::timed_out));  // nothing this slice
    }
    return got;
  }
  platform::IoResult<void> send(std::string_view data) { return TlsSink(stream_).write_all(data); }

 private:
  ServerTlsStream& stream_;
};

// The pump loop shared by plain and TLS clients.
template <class Client>
platform::IoResult<void> pump_upgraded(Client& client, UpgradedBody& body, std::string_view leftover,
                                       const StopFlag& stop) {
  const Socket& backend = body.backend;
  // Bytes that arrived behind the 101 head and behind the client's request go out before the loop
  // reads more, so each direction keeps its order.
  if (!body.already_read.empty()) {
    if (auto sent = client.send(body.already_read); !sent) return std::unexpected(sent.error());
  }
  if (!leftover.empty()) {
    if (auto sent = backend.send_all(leftover); !sent) return std::unexpected(sent.error());
  }
  // One buffer serves both directions, because what was read is sent in full before the next read.
  std::string buffer(kPumpBuffer, '\0');
  // With the stop's descriptor in the wait, an idle pump sleeps until a byte, the stop or its
  // idle limit; without one it wakes every slice to test the flag.
  const int stop_fd = stop.wake_fd();
  auto last_activity = Clock::now();
  while (true) {
    const auto idle = Clock::now() - last_activity;
    // The stop flag is tested here on each round; the stop's descriptor only ends the wait early,
    // and its `revents` isn't looked at. Bytes in either direction restart the idle time.
    if (is_stopping(stop) || idle >= body.idle_limit) return {};
    auto ready_now = client.ready_before_poll();
    if (!ready_now) return std::unexpected(ready_now.error());
    // One wait on both sides, so that bytes from either move as they arrive.
    std::array<pollfd, 3> fds{pollfd{client.fd(), POLLIN, 0}, pollfd{backend.fd(), POLLIN, 0},
                              pollfd{stop_fd, POLLIN, 0}};  // a negative descriptor is skipped
    // With input already at hand the poll only looks, so the back end is still checked in the same
    // round. Otherwise it sleeps for what is left of the idle limit, say 50 s of 60 after 10 quiet
    // ones, or for one slice when there is no stop descriptor.
    const int wait_ms = *ready_now       ? 0
                        : stop_fd >= 0 ? platform::poll_millis(body.idle_limit - idle)
                                       : static_cast<int>(kPumpSlice.count());
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_error());
    }
    // Tests for any event, not just POLLIN: a hang-up or socket error must lead to a read too,
    // which then reports it. Ignored, it would make each poll return at once.
    if (*ready_now || fds[0].revents != 0) {
      auto got = client.read_slice(buffer);
      if (!got && !platform::is_timeout(got.error())) return std::unexpected(got.error());
      if (got) {
        // The end of one side ends the pump for both; no half-open connection is kept.
        if (*got == 0) return {};
        if (auto sent = backend.send_all(std::string_view(buffer.data(), *got)); !sent) {
          return std::unexpected(sent.error());
        }
        last_activity = Clock::now();
      }
    }
    if (fds[1].revents != 0) {
      auto got = recv_now(backend, buffer);
      if (!got && !platform::is_timeout(got.error())) return std::unexpected(got.error());
      if (got) {
        if (*got == 0) return {};
        if (auto sent = client.send(std::string_view(buffer.data(), *got)); !sent) {
          return std::unexpected(sent.error());
        }
        last_activity = Clock::now();
      }
    }
  }
}

// Closes the back end when the pump returns, on every path.
struct CloseBackend {
  // Refers to the socket in the pump's `body` parameter, which outlives this local object.
  Socket& socket;
  ~CloseBackend() { socket.close(); }
};

}  // namespace

platform::IoResult<void> pump_upgraded_plain(const platform::Socket& client, UpgradedBody body, std::string leftover,
                                             const StopFlag& stop) {
  CloseBackend close_backend{body.backend};
  PlainPumpClient side(client);
  return pump_upgraded(side, body, leftover, stop);
}

platform::IoResult<void> pump_upgraded_tls(ServerTlsStream& client, UpgradedBody body, std::string leftover,
                                           const StopFlag& stop) {
  CloseBackend close_backend{body.backend};
  TlsPumpClient side(client);
  return pump_upgraded(side, body, leftover, stop);
}

// Wraps the pump as a callable and drops its result, so the caller can't tell an error from an
// ordinary end.
UpgradePump plain_upgrade_pump() {
  return [](const platform::Socket& client, UpgradedBody body, std::string leftover, const StopFlag& stop) {
    (void)pump_upgraded_plain(client, std::move(body), std::move(leftover), stop);
  };
}

TlsUpgradePump tls_upgrade_pump() {
  return [](ServerTlsStream& client, UpgradedBody body, std::string leftover, const StopFlag& stop) {
    (void)pump_upgraded_tls(client, std::move(body), std::move(leftover), stop);
  };
}

}  // namespace qv
