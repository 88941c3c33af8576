// The site checker's HTTP/1.1 client: one GET per connection over plain TCP or TLS, redirects
// followed, a bounded head and body, everything within one deadline the caller sets. No proxy,
// cookies, compression or cache; the status is not interpreted beyond redirects. Failures are
// one short lower-case sentence for people.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jix-worker/src/web/web_address.hpp"
#include "platform/socket.hpp"

namespace jix {

using Deadline = std::chrono::steady_clock::time_point;

// The last answer of a fetch; owns all its parts.
struct HttpAnswer {
  std::uint16_t status = 0;
  // Every head line after the status line that holds a ":": the name trimmed and ASCII
  // lower-cased, the value trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // chunk framing removed
  WebAddress address;    // the address that gave this answer
  bool permanent = true;  // false once a 302, 303 or 307 was followed
};

using HttpResult = std::expected<HttpAnswer, std::string>;

inline constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8";
inline constexpr std::string_view kIconAccept = "image/*,*/*;q=0.5";
inline constexpr std::size_t kPageMaxBody = 307200;
inline constexpr std::size_t kIconMaxBody = 102400;

// Fetches `address` with GET, following up to 5 redirects (301, 302, 303, 307, 308 with a
// Location). With `stop_at_cap` reading ends once the body passes `max_body` (the last read is
// kept); without it a longer body fails.
HttpResult http_get(const WebAddress& address, std::string_view accept, std::size_t max_body, bool stop_at_cap,
                    Deadline deadline);

// ---- the pieces below are the client's own, open for its tests and fuzz targets ----

// A read failure of a stream: its text, and whether the stream ended without its closing
// (a TLS peer that closed without a close_notify).
struct StreamFailure {
  std::string text;
  bool unexpected_end = false;
};

// What an answer is read from. Each read waits as the stream's own deadline allows.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Up to buf.size() bytes; 0 is the end of the stream.
  virtual std::expected<std::size_t, StreamFailure> read(std::span<char> buf) = 0;
};

// Reads one answer (head, then body under the cap) and parses it; `address` and `permanent`
// are left for the caller.
HttpResult read_http_answer(AnswerStream& stream, std::size_t max_body, bool stop_at_cap);

// The bytes after a chunked answer's head with the chunk framing removed; a cut-off last chunk
// keeps what arrived.
std::string dechunk(std::string_view rest);

// "{the system's text} (os error {n})"; a time-out of a socket option reads as ETIMEDOUT.
std::string os_failure_text(std::error_code ec);

// How the TLS layer names the server: an IPv4 address, or a DNS name (without a trailing dot).
struct TlsServerName {
  std::string name;
  bool ip = false;
};
// None for a host that is neither (the resolver's forms like "127.1" included).
std::optional<TlsServerName> tls_server_name(std::string_view host);

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The TLS client configuration every https request shares, built once: the compiled-in roots
// only, TLS 1.2 and 1.3, ALPN "http/1.1", the peer verified, no client certificate. Each call
// gives a new reference; a failure to build it is kept and given to every caller.
std::expected<SslCtxPtr, std::string> site_tls_config();

// ---- seams for the tests (never set by the program) ----

// Certificates (PEM) trusted beside the compiled-in roots; must be set before the first https
// request of the process.
void set_site_test_roots(std::string pem);

// Answers the client's name look-ups in place of the system resolver; it runs on the look-up
// thread, so one that hangs is bounded by the deadline. Empty: the system resolver.
using SiteResolver =
    std::function<qv::platform::IoResult<std::vector<qv::platform::SocketAddress>>(std::string_view host,
                                                                                    std::uint16_t port)>;
void set_site_resolver(SiteResolver resolver);

}  // namespace jix
