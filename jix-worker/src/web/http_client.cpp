/*
 * Fetches a web address with a GET request over plain TCP or TLS and follows redirects, giving
 * either the answer or a short text that says why there is none. http_get runs the loop; for each
 * address fetch_once looks up the host, connects, wraps the socket in a Connection, sends the head
 * and lets read_http_answer collect and parse the reply. Each redirect opens a new connection, but
 * one deadline is shared by the whole chain. The test roots and the test resolver sit behind a
 * mutex, and the roots must be set before the first TLS request, because the TLS configuration is
 * built once and then kept.
 */
#include "jix-worker/src/web/http_client.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/web/utf8_lossy.hpp"
#include "platform/thread.hpp"
#include "platform/trust_roots.hpp"

namespace jix {

using qv::platform::IoResult;
using qv::platform::Socket;
using qv::platform::SocketAddress;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) JIX-shortcuts/1";
constexpr std::size_t kReadBlock = 16384;
// Compared only while the blank line hasn't been found, so it bounds how long reading goes on for
// an unfinished head.
constexpr std::size_t kLargestHead = 65537;
constexpr std::size_t kAddressesTried = 3;
// With less than this left, no new connection attempt or read is begun and the request ends as too
// slow.
constexpr auto kLeastTime = 50ms;
// The longest single wait, so one silent address can't use up a long deadline before the next is
// tried.
constexpr auto kWaitCap = 5s;
constexpr int kRedirectsFollowed = 5;

constexpr const char* kNoSite = "no site was found at that address";
constexpr const char* kTooLong = "it took too long to answer";
constexpr const char* kNoCertName = "that isn't a name a certificate can be for";
constexpr const char* kNotAPage = "its answer isn't a web page's";
constexpr const char* kCantFollow = "it sends visitors to an address that can't be followed";
constexpr const char* kKeepsRedirecting = "it keeps redirecting";
constexpr const char* kShortWrite = "failed to write whole buffer";

// Clamped at zero, so callers never get a negative duration to turn into a time-out.
std::chrono::nanoseconds time_left(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  return now >= deadline ? std::chrono::nanoseconds(0) : deadline - now;
}

// With 12 s left the wait is 5 s; with 2 s left it is 2 s.
std::chrono::nanoseconds capped(std::chrono::nanoseconds left) {
  return std::min<std::chrono::nanoseconds>(left, kWaitCap);
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through as they are.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// An unsigned number in `base` (10 or 16), a leading "+" accepted; none when empty, invalid
// or past `limit`.
std::optional<std::uint64_t> unsigned_number(std::string_view text, unsigned base, std::uint64_t limit) {
  // Only one sign is taken off: "+1f" in base 16 gives 31, while "++1" fails at the second plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tested before multiplying, so the value can't wrap. With base 10 and limit 65535, a value of
    // 6553 takes the digit 5, as (65535 - 5) / 10 is 6553, but not the digit 6, where the bound
    // falls to 6552. The limit must not be smaller than a single digit.
    if (value > (limit - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The lines of a head split at CR LF.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t at = head.find("\r\n");
    // Without a further CR LF this takes the whole remainder. Even an empty head gives one empty
    // line, so callers may use front() unchecked.
    lines.push_back(head.substr(0, at));
    if (at == std::string_view::npos) break;
    head.remove_prefix(at + 2);
  }
  return lines;
}

// The rest of the first line of `lower_lines` that begins with `name`.
std::optional<std::string_view> first_line_value(const std::vector<std::string_view>& lower_lines,
                                                 std::string_view name) {
  for (std::string_view line : lower_lines) {
    // The name is compared as given, so it must be lower-case and include its colon; the value
    // keeps its leading spaces for the caller to trim.
    if (line.starts_with(name)) return line.substr(name.size());
  }
  return std::nullopt;
}

// ---- the seams ----

struct Seams {
  // Guards both settings below; readers copy them out under the lock and work with the copy.
  std::mutex mutex;
  std::string test_roots;
  SiteResolver resolver;
};

Seams& seams() {
  // Built at the first use, which C++ makes safe between threads.
  static Seams s;
  return s;
}

// ---- the name look-up ----

struct Lookup {
  // Guards `done` and `result`, the two members shared by the look-up thread and the waiting
  // caller.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  IoResult<std::vector<SocketAddress>> result;
};

// The addresses of the host: an IPv4 literal as it stands, anything else from the resolver on
// a thread of its own, waited for until the deadline. The thread owns the look-up's state with
// us, so an answer that comes late is freed when it comes.
std::expected<std::vector<SocketAddress>, std::string> look_up(const std::string& host, std::uint16_t port,
                                                              Deadline deadline) {
  in_addr v4{};
  // A literal returns here without a thread and without asking the test resolver. inet_pton gives
  // the bytes in network order and they are copied unchanged.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    SocketAddress a;
    std::memcpy(a.ip.bytes.data(), &v4, 4);
    a.ip.family = qv::platform::IpAddress::Family::v4;
    a.port = port;
    return std::vector<SocketAddress>{a};
  }
  SiteResolver resolver;
  {
    std::lock_guard lock(seams().mutex);
    // Copied so that the lock isn't held during the look-up; the copy is then moved into the
    // thread.
    resolver = seams().resolver;
  }
  auto state = std::make_shared<Lookup>();
  // Everything is captured by value, because the caller may have given up and left this function
  // while the thread is still resolving.
  auto thread = qv::platform::spawn_thread("site lookup", [state, host, port, resolver = std::move(resolver)] {
    // Resolving happens before the lock is taken. Under the lock it would keep the waiter from
    // getting the mutex back at its deadline.
    auto result = resolver ? resolver(host, port) : qv::platform::resolve_tcp(host, port);
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->done = true;
    state->done_cv.notify_all();
  });
  if (!thread) return std::unexpected(thread.error().message);
  thread->detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers an answer that came before the wait began as well as a spurious wake-up.
  if (!state->done_cv.wait_until(lock, deadline, [&] { return state->done; })) return std::unexpected(kTooLong);
  // A failed look-up and an empty address list end in the same text; the resolver's own error
  // isn't passed on.
  if (!state->result || state->result->empty()) return std::unexpected(kNoSite);
  return std::move(*state->result);
}

// ---- TLS ----

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

struct TlsConfig {
  // Null means that the set-up failed and `failure` holds the reason.
  SSL_CTX* ctx = nullptr;  // held for the life of the process
  std::string failure;
};

std::string first_tls_error(std::string_view fallback) {
  // Peeks at the oldest queued error without removing it. OpenSSL's queue belongs to the thread
  // and outlives calls, so callers clear it before their operation; otherwise an older failure
  // could be named here.
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

TlsConfig build_tls_config() {
  TlsConfig config;
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    config.failure = first_tls_error("the secure connection can't be set up");
    return config;
  }
  auto store = qv::platform::new_builtin_trust_store();
  if (!store) {
    config.failure = first_tls_error("the secure connection can't be set up");
    return config;
  }
  std::string test_roots;
  {
    std::lock_guard lock(seams().mutex);
    test_roots = seams().test_roots;
  }
  // Test roots are added to the built-in ones and don't replace them.
  if (!test_roots.empty()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(test_roots.data(), static_cast<int>(test_roots.size())),
                                                  BIO_free);
    while (bio) {
      // Each call reads the next certificate of the PEM text. The end of the text shows up as null
      // with an error in the queue, which is why the queue is cleared after the loop.
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      X509_STORE_add_cert(store.get(), cert);
      // The store holds its own reference, so ours is given back.
      X509_free(cert);
    }
    ERR_clear_error();
  }
  // The context takes over the store, hence release() and not get().
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  // ALPN's wire form: one length byte, here 8, and then the 8 characters of the name. The array's
  // closing zero isn't part of it, so the size is passed less one.
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  // The ALPN call returns 0 on success, unlike the two version calls, which return 1.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn - 1) != 0) {
    config.failure = first_tls_error("the secure connection can't be set up");
    return config;
  }
  // A chain that doesn't verify fails the handshake. The name to match differs per connection and
  // is set in start_tls.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  config.ctx = ctx.release();
  return config;
}

// One connection: the socket, and over it TLS through two memory buffers, so that every byte
// OpenSSL writes goes through our own sends (never a signal) and every read has our time-out.
class Connection final : public AnswerStream {
 public:
  Connection(Socket socket, Deadline deadline) : socket_(std::move(socket)), deadline_(deadline) {}

  // Prepares TLS without sending anything; the handshake runs inside the first write_all. Call it
  // once, before the first read or write, as those take the plain path while ssl_ is empty.
  std::expected<void, std::string> start_tls(SSL_CTX* ctx, const TlsServerName& name) {
    ERR_clear_error();
    ssl_.reset(SSL_new(ctx));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || in == nullptr || out == nullptr) {
      // The buffers don't belong to the SSL object yet, so they are freed here; BIO_free accepts
      // null.
      BIO_free(in);
      BIO_free(out);
      return std::unexpected(first_tls_error("the secure connection can't be set up"));
    }
    // From here the SSL object owns both buffers, and in_ and out_ merely point at them.
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    SSL_set_connect_state(ssl_.get());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    bool ok = true;
    // An address is matched against the certificate's IP entries and no server name is sent for
    // it, since SNI carries host names only.
    if (name.ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.name.c_str()) == 1;
    } else {
      // Refuses certificates whose wildcard covers only part of a label, such as "w*", while a
      // whole-label "*" still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, name.name.data(), name.name.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl_.get(), name.name.c_str()) == 1;
    }
    if (!ok) return std::unexpected(first_tls_error("the secure connection can't be set up"));
    return {};
  }

  std::expected<void, std::string> write_all(std::string_view data) {
    if (!ssl_) return socket_write(data);
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
      if (r == 1) {
        // Success means that the data was encrypted into out_, not that it was sent, so the flush
        // has to follow.
        data.remove_prefix(n);
        if (auto f = flush_tls(); !f) return f;
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      // Flushed before any wait: during the handshake out_ holds the message the server is waiting
      // for, and reading first would leave both sides waiting.
      if (auto f = flush_tls(); !f) return f;
      if (e == SSL_ERROR_WANT_READ) {
        if (auto got = fill_tls(); !got) return std::unexpected(got.error().text);
        continue;
      }
      // The flush has just emptied out_, so the same write can be tried again.
      if (e == SSL_ERROR_WANT_WRITE) continue;
      return std::unexpected(tls_failure_text());
    }
    return flush_tls();
  }

  std::expected<std::size_t, StreamFailure> read(std::span<char> buf) override {
    if (!ssl_) return socket_read(buf);
    for (;;) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
      if (r == 1) return n;
      const int e = SSL_get_error(ssl_.get(), r);
      // The peer closed TLS properly; zero means the end of the stream, as it does for a plain
      // socket.
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      // A read can produce outgoing bytes too, such as handshake messages, and they must leave
      // before more input is awaited.
      if (auto f = flush_tls(); !f) return std::unexpected(StreamFailure{f.error()});
      if (e == SSL_ERROR_WANT_READ) {
        if (auto got = fill_tls(); !got) return std::unexpected(got.error());
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      // The peer closed the connection without TLS's closing message. The flag lets
      // read_http_answer take this as the end of an answer it has begun to receive.
      const bool eof = ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      return std::unexpected(StreamFailure{tls_failure_text(), eof});
    }
  }

 private:
  std::expected<std::size_t, StreamFailure> socket_read(std::span<char> buf) {
    // The remaining time is worked out anew for each read, so a server that sends a few bytes at a
    // time can't keep renewing its time-out past the deadline.
    const auto left = time_left(deadline_);
    if (left < kLeastTime) return std::unexpected(StreamFailure{kTooLong});
    if (auto t = socket_.set_read_timeout(capped(left)); !t) {
      return std::unexpected(StreamFailure{os_failure_text(t.error())});
    }
    auto n = socket_.recv(buf);
    if (!n) return std::unexpected(StreamFailure{os_failure_text(n.error())});
    return *n;
  }

  std::expected<void, std::string> socket_write(std::string_view data) {
    while (!data.empty()) {
      auto n = socket_.send(std::span(data.data(), data.size()));
      if (!n) return std::unexpected(os_failure_text(n.error()));
      // Zero bytes without an error would make this loop run forever, so it counts as a failure.
      if (*n == 0) return std::unexpected(kShortWrite);
      data.remove_prefix(*n);
    }
    return {};
  }

  // Sends what OpenSSL has written.
  std::expected<void, std::string> flush_tls() {
    char block[kReadBlock];
    for (;;) {
      const int n = BIO_read(out_, block, sizeof block);
      // An empty memory buffer gives zero or less, which here means that all has been sent and
      // isn't an error.
      if (n <= 0) return {};
      if (auto w = socket_write(std::string_view(block, static_cast<std::size_t>(n))); !w) return w;
    }
  }

  // Hands OpenSSL the next bytes from the socket; the end of the stream is passed on as such.
  std::expected<void, StreamFailure> fill_tls() {
    char block[kReadBlock];
    auto n = socket_read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // An empty memory buffer normally tells OpenSSL to try again later. Returning 0 from now on
      // makes it see the end of the stream; without this, the read loop would keep asking a closed
      // socket for more.
      BIO_set_mem_eof_return(in_, 0);
    } else {
      BIO_write(in_, block, static_cast<int>(*n));
    }
    return {};
  }

  std::string tls_failure_text() const {
    // A certificate problem is named first, as its text says more than the general handshake error
    // in the queue.
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    return first_tls_error("the secure connection failed");
  }

  Socket socket_;
  Deadline deadline_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

std::expected<Socket, std::string> connect_first(const std::vector<SocketAddress>& addresses, Deadline deadline) {
  // Stays the answer if the list is empty; otherwise the failure of the last address tried
  // replaces it.
  std::string last = kNoSite;
  const std::size_t tried = std::min(addresses.size(), kAddressesTried);
  for (std::size_t i = 0; i < tried; ++i) {
    const auto left = time_left(deadline);
    if (left < kLeastTime) return std::unexpected(kTooLong);
    // Rounded up to whole milliseconds, so a fraction isn't cut off the wait.
    auto s = Socket::connect_tcp(addresses[i], std::chrono::ceil<std::chrono::milliseconds>(capped(left)));
    if (s) return std::move(*s);
    last = s.error() == qv::platform::make_error_code(qv::platform::IoErrc::timed_out)
               ? std::string("connection timed out")
               : os_failure_text(s.error());
  }
  return std::unexpected(last);
}

std::string request_head(const WebAddress& address, std::string_view accept) {
  std::string head = "GET " + address.path + " HTTP/1.1\r\nHost: " + authority_text(address) + "\r\nUser-Agent: ";
  head.append(kUserAgent).append("\r\nAccept: ").append(accept);
  // Nothing here decompresses, so an unencoded body is asked for. With "close" the server ends the
  // connection after the answer, which marks the end of a body that has no stated length.
  head.append("\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  return head;
}

// One request of the current address, steps look-up to close.
HttpResult fetch_once(const WebAddress& address, std::string_view accept, std::size_t max_body, bool stop_at_cap,
                      Deadline deadline) {
  auto addresses = look_up(address.host, address.port, deadline);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  auto socket = connect_first(*addresses, deadline);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // Looked at again because the look-up and the connection may have used most of the time.
  const auto left = time_left(deadline);
  if (left < kLeastTime) return std::unexpected(kTooLong);
  if (auto t = socket->set_read_timeout(capped(left)); !t) return std::unexpected(os_failure_text(t.error()));
  if (auto t = socket->set_write_timeout(kWaitCap); !t) return std::unexpected(os_failure_text(t.error()));
  Connection connection(std::move(*socket), deadline);
  if (address.https) {
    auto name = tls_server_name(address.host);
    if (!name) return std::unexpected(kNoCertName);
    auto config = site_tls_config();
    if (!config) return std::unexpected(std::move(config.error()));
    // SSL_new takes its own reference to the context, so the one in `config` may be dropped when
    // this block ends.
    if (auto started = connection.start_tls(config->get(), *name); !started) {
      return std::unexpected(std::move(started.error()));
    }
  }
  if (auto sent = connection.write_all(request_head(address, accept)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return read_http_answer(connection, max_body, stop_at_cap);
}

std::string too_large(std::size_t max_body) {
  // Whole kilobytes, rounded down: 524288 gives 512.
  return "it is larger than " + std::to_string(max_body / 1024) + " KB";
}

bool followed_status(std::uint16_t status) {
  // Other 3xx answers, such as 300 or 304, go back to the caller as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string os_failure_text(std::error_code ec) {
  // A socket whose time-out ran out reports EAGAIN or EWOULDBLOCK. These become ETIMEDOUT so that
  // each kind of time-out reads the same; the category check below keeps an equal number from an
  // unrelated category from being mistaken for one.
  if (ec == qv::platform::make_error_code(qv::platform::IoErrc::timed_out) || ec.value() == EAGAIN ||
      ec.value() == EWOULDBLOCK) {
    if (ec.category() == std::system_category() || ec.category() == qv::platform::io_category()) {
      ec = std::error_code(ETIMEDOUT, std::system_category());
    }
  }
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return std::system_category().message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::optional<TlsServerName> tls_server_name(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  // Literals are recognised first, as the name rules below would refuse their all-digit last
  // label.
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return TlsServerName{text, true};
  std::string_view name = host;
  // One trailing dot, the mark of a fully qualified name, is dropped; a second one leaves an empty
  // label and is refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  std::string_view rest = name;
  std::string_view last;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Labels have 1 to 63 characters and no hyphen at either end, so "a..b" and "-a.b" give none.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
      if (!ok) return std::nullopt;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A name ending in an all-digit label, such as "site.123", looks like a malformed address and is
  // refused. The loop has made sure that `last` isn't empty, for which all_of would be true.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return TlsServerName{std::string(name), false};
}

std::expected<SslCtxPtr, std::string> site_tls_config() {
  // Built once, on first use, by one thread while others wait. A failed set-up is kept as well,
  // and test roots set afterwards have no effect.
  static const TlsConfig config = build_tls_config();
  if (config.ctx == nullptr) return std::unexpected(config.failure);
  // The caller's pointer frees one reference when it goes, so one is added here and the
  // process-wide context lives on.
  SSL_CTX_up_ref(config.ctx);
  return SslCtxPtr(config.ctx);
}

void set_site_test_roots(std::string pem) {
  std::lock_guard lock(seams().mutex);
  seams().test_roots = std::move(pem);
}

void set_site_resolver(SiteResolver resolver) {
  std::lock_guard lock(seams().mutex);
  seams().resolver = std::move(resolver);
}

// Takes the chunks apart and, at the first thing it can't read, returns what it has so far instead
// of an error. "4\r\nabcd\r\n0\r\n\r\n" gives "abcd": size 4, four bytes appended, six skipped
// with their CR LF, then size 0 ends it.
std::string dechunk(std::string_view rest) {
  std::string body;
  for (;;) {
    if (rest.size() < 2) break;
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::string_view size_line = rest.substr(0, eol);
    if (!is_valid_utf8(size_line)) break;
    // Anything after a semicolon is a chunk extension and is ignored.
    size_line = trim_white(size_line.substr(0, size_line.find(';')));
    auto size = unsigned_number(size_line, 16, UINT64_MAX);
    if (!size || *size == 0) break;
    const std::string_view data = rest.substr(eol + 2);
    // The body ended within this chunk, for instance because reading stopped at the cap; the part
    // that came is kept.
    if (*size > data.size()) {
      body.append(data);
      break;
    }
    body.append(data.substr(0, *size));
    // With fewer than two bytes after the chunk its CR LF is incomplete, and substr would throw
    // for a start past the end, so the rest becomes empty and the loop ends.
    rest = data.size() - *size < 2 ? std::string_view() : data.substr(*size + 2);
  }
  return body;
}

HttpResult read_http_answer(AnswerStream& stream, std::size_t max_body, bool stop_at_cap) {
  std::string buffer;
  std::optional<std::size_t> head_end;  // where the blank line begins
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (;;) {
    // Each read lands at the end of the buffer itself, so a body is copied once, not per read.
    const std::size_t before = buffer.size();
    buffer.resize(before + kReadBlock);
    auto got = stream.read(std::span<char>(buffer.data() + before, kReadBlock));
    std::size_t n = 0;
    if (got) {
      n = *got;
    } else if (!(got.error().unexpected_end && before != 0)) {
      return std::unexpected(std::move(got.error().text));
    }
    buffer.resize(before + n);
    if (n == 0) {
      // Ending before the blank line leaves no answer to parse. Ending after it closes the body
      // with what has arrived.
      if (!head_end) return std::unexpected(kNotAPage);
      break;
    }
    if (!head_end && buffer.size() >= 4) {
      // The blank line may be split between two reads, so the search steps back three bytes: with
      // 100 bytes held before this read it starts at 97, without searching the whole buffer again.
      const std::size_t from = before >= 3 ? before - 3 : 0;
      const std::size_t at = buffer.find("\r\n\r\n", from);
      if (at == std::string::npos) {
        if (buffer.size() >= kLargestHead) return std::unexpected(kNotAPage);
        continue;
      }
      head_end = at;
      // This copy serves only the look-ups below. Replacing invalid bytes can change its length,
      // so head_end stays a position in the raw buffer.
      const std::string lower = lower_ascii_copy(utf8_lossy(std::string_view(buffer).substr(0, at)));
      const auto lines = head_lines(lower);
      if (auto v = first_line_value(lines, "content-length:")) {
        // A length that isn't a valid number becomes none and is treated as not stated.
        length = unsigned_number(trim_white(*v), 10, UINT64_MAX);
      }
      if (auto v = first_line_value(lines, "transfer-encoding:")) chunked = v->find("chunked") != std::string_view::npos;
      // A stated length sizes the buffer once (never past the cap and one read beyond it),
      // so a large body isn't moved by the buffer's growth.
      if (length) {
        const std::uint64_t room = std::min<std::uint64_t>(*length, max_body + kReadBlock);
        buffer.reserve(at + 4 + static_cast<std::size_t>(room) + kReadBlock);
      }
    }
    if (!head_end) continue;
    const std::size_t received = buffer.size() - (*head_end + 4);
    if (length && received >= *length) break;
    // Ends a chunked answer without waiting for the connection to close. For an empty body, the CR
    // LF that closes the head serves as the marker's first two bytes.
    if (chunked && buffer.size() >= 7 && std::string_view(buffer).ends_with("\r\n0\r\n\r\n")) break;
    // A body of exactly max_body passes. For a chunked answer this counts the size lines too, not
    // just the decoded text.
    if (received > max_body) {
      // The body isn't trimmed, so with stop_at_cap the caller may get up to one read block more
      // than max_body.
      if (stop_at_cap) break;
      return std::unexpected(too_large(max_body));
    }
  }

  // Decoded again with its case kept, since header values go to the caller. The lines are views
  // into this string, so it has to outlive them.
  const std::string head = utf8_lossy(std::string_view(buffer).substr(0, *head_end));
  const auto lines = head_lines(head);
  const std::string_view status_line = lines.front();
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return std::unexpected(kNotAPage);
  std::string_view code = status_line.substr(space + 1);
  // "HTTP/1.1 200 OK" leaves "200 OK" after the first space and "200" here; a status line without
  // a reason text works too.
  code = code.substr(0, code.find(' '));
  // The limit makes the cast to 16 bits below lossless.
  auto status = unsigned_number(code, 10, 65535);
  if (!status) return std::unexpected(kNotAPage);
  HttpAnswer answer;
  answer.status = static_cast<std::uint16_t>(*status);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, which http_get's search for "location" relies on. Repeated
    // headers each keep their own entry, in order.
    answer.headers.emplace_back(lower_ascii_copy(trim_white(lines[i].substr(0, colon))),
                                std::string(trim_white(lines[i].substr(colon + 1))));
  }
  if (chunked) {
    answer.body = dechunk(std::string_view(buffer).substr(*head_end + 4));
  } else {
    // Cuts off the head in place and hands over the buffer, so a large body isn't held twice.
    buffer.erase(0, *head_end + 4);
    answer.body = std::move(buffer);
  }
  // The loop can end before it compares with the cap: with max_body 1000 and a stated length of
  // 1500 that arrives in one read, the length check leaves first, and this one refuses the body.
  if (!stop_at_cap && answer.body.size() > max_body) {
    return std::unexpected(too_large(max_body));
  }
  return answer;
}

HttpResult http_get(const WebAddress& address, std::string_view accept, std::size_t max_body, bool stop_at_cap,
                    Deadline deadline) {
  WebAddress current = address;
  // True when no redirect was followed or each one was permanent.
  bool permanent = true;
  for (int followed = 0;; ++followed) {
    auto answer = fetch_once(current, accept, max_body, stop_at_cap, deadline);
    if (!answer) return answer;
    // The address that gave this answer, which after redirects differs from the one asked for.
    answer->address = current;
    answer->permanent = permanent;
    auto location = std::find_if(answer->headers.begin(), answer->headers.end(),
                                 [](const auto& h) { return h.first == "location"; });
    // A redirect status without a location can't be followed, so it is returned as an ordinary
    // answer.
    if (location == answer->headers.end() || !followed_status(answer->status)) return answer;
    // Resolved against the current address, so a relative location refers to the last hop and not
    // to the first address.
    auto next = resolve_link(current, location->second);
    if (!next) return std::unexpected(kCantFollow);
    // `followed` counts the redirects already taken, so five are followed with six requests in
    // all, and a sixth redirect fails.
    if (followed == kRedirectsFollowed) return std::unexpected(kKeepsRedirecting);
    // One temporary hop makes the whole chain temporary, and later permanent hops don't undo that.
    if (answer->status == 302 || answer->status == 303 || answer->status == 307) permanent = false;
    current = std::move(*next);
  }
}

}  // namespace jix
