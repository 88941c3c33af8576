/*
 * Runs the server side of a TLS connection with OpenSSL working on two memory buffers: received
 * bytes go into rbio_, and the records OpenSSL produces collect in wbio_ until write_pending sends
 * them. tls_read_with_deadline drives the connection: it tries to decrypt, flushes output, reads
 * the socket once and starts again, so the handshake advances inside ordinary reads. For a paused
 * start, feed_client_hello is called until it answers ready, then use_config and resume_handshake
 * follow. While an answer is written, its own sender replaces the stream's default rule for sends.
 */
#include "qvserver/src/tls/tls_stream.hpp"

#include <openssl/err.h>

#include <array>
#include <optional>
#include <utility>

#include "qvserver/src/tls/tls_bios.hpp"

namespace qv {
namespace {

constexpr std::size_t record_chunk = 16384;
constexpr std::size_t drain_limit = 262144;
constexpr auto drain_time = std::chrono::seconds(2);

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qv-tls"; }
  std::string message(int c) const override {
    switch (static_cast<TlsErrc>(c)) {
      case TlsErrc::read_deadline_passed: return "read deadline passed";
      case TlsErrc::invalid_data: return "invalid TLS data";
      case TlsErrc::plaintext_buffer_full: return "received plaintext buffer full";
      case TlsErrc::not_ready: return "the TLS handshake has not finished";
    }
    return "unknown TLS error";
  }
};

}  // namespace

// Error categories compare by address, so the codes must share this one static object.
const std::error_category& tls_category() {
  static const TlsCategory c;
  return c;
}

Result<ServerTlsStream> ServerTlsStream::make(SharedTlsConfig config, platform::Socket socket) {
  if (!config) return fail("no TLS configuration");
  ServerTlsStream s;
  ERR_clear_error();
  s.ssl_.reset(SSL_new(config->ctx()));
  if (!s.ssl_) return fail(openssl_error("making a TLS connection"));
  if (!attach_memory_bios(s.ssl_.get(), s.rbio_, s.wbio_)) return fail("out of memory");
  SSL_set_accept_state(s.ssl_.get());
  s.hello_ = std::make_unique<ClientHelloSeen>();
  SSL_set_app_data(s.ssl_.get(), s.hello_.get());
  s.config_ = std::move(config);
  s.socket_ = std::move(socket);
  return s;
}

std::optional<std::string> ServerTlsStream::server_name() const {
  const char* n = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  if (n == nullptr) return std::nullopt;
  return std::string(n);
}

std::string ServerTlsStream::alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_.get(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Does nothing once the handshake is finished, when the peer expects encrypted records, or when
// wbio_ already holds something to send.
void ServerTlsStream::queue_plain_alert() {
  // OpenSSL sends no alert for some records it refuses before the handshake (a plain HTTP
  // request among them); the peer still gets a fatal unexpected_message alert.
  if (SSL_is_init_finished(ssl_.get()) || BIO_ctrl_pending(wbio_) > 0) return;
  static constexpr char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x0a};
  BIO_write(wbio_, alert, sizeof alert);
}

// Nothing here sets failed_ back, so has_ready_input answers true from now on and the caller goes
// on to a read.
void ServerTlsStream::note_tls_error() {
  failed_ = true;
  last_tls_error_ = openssl_error_text("TLS error");
}

// Only fills wbio_; the caller must follow with write_pending. 40,000 bytes go in as chunks of
// 16,384, 16,384 and 7,232. On an error, earlier chunks stay queued.
platform::IoResult<void> ServerTlsStream::write(std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), record_chunk);
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), data.data(), n, &written) != 1) {
      const int e = SSL_get_error(ssl_.get(), 0);
      // OpenSSL needs bytes from the peer before it can encrypt. This isn't a TLS error, so
      // failed_ stays unset.
      if (e == SSL_ERROR_WANT_READ) return std::unexpected(make_error_code(TlsErrc::not_ready));
      note_tls_error();
      return std::unexpected(make_error_code(TlsErrc::invalid_data));
    }
    data.remove_prefix(written);
  }
  return {};
}

platform::IoResult<void> ServerTlsStream::write_pending() {
  if (unsent_.empty() && BIO_ctrl_pending(wbio_) == 0) return {};
  if (answer != nullptr) return send_pending_records(wbio_, socket_, unsent_, *answer);
  AnswerSender sender(write_rule, sent);
  return send_pending_records(wbio_, socket_, unsent_, sender);
}

bool ServerTlsStream::has_ready_input() {
  if (failed_ || peer_ended_ || SSL_pending(ssl_.get()) > 0) return true;
  if ((SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return true;
  if (BIO_ctrl_pending(rbio_) == 0) return false;
  char byte = 0;
  std::size_t got = 0;
  ERR_clear_error();
  // Peeking decrypts but leaves the byte for the next read. It may also process handshake messages
  // and put replies in wbio_, so tls_wait_readable flushes again afterwards.
  if (SSL_peek_ex(ssl_.get(), &byte, 1, &got) == 1) return true;
  const int e = SSL_get_error(ssl_.get(), 0);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return false;
  }
  return true;  // an end or an error: the next read reports it
}

// Empty `bytes` just retries the handshake with what is buffered. Ready means the client-hello
// callback paused it, which is the moment to call use_config.
ServerTlsStream::HelloStep ServerTlsStream::feed_client_hello(std::string_view bytes) {
  if (!bytes.empty() && BIO_write(rbio_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
    failed_ = true;
    return HelloStep::rejected;
  }
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_.get());
  const int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
    ERR_clear_error();
    return HelloStep::ready;
  }
  if (r != 1 && (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)) {
    ERR_clear_error();
    return HelloStep::more;
  }
  note_tls_error();
  queue_plain_alert();
  (void)write_pending();
  return HelloStep::rejected;
}

Result<void> ServerTlsStream::use_config(SharedTlsConfig config) {
  if (!config) return fail("no TLS configuration");
  ERR_clear_error();
  if (SSL_set_SSL_CTX(ssl_.get(), config->ctx()) == nullptr) return fail(openssl_error("choosing the host's certificate"));
  // Replaced only after OpenSSL accepted the switch, so a failure leaves config_ at the earlier
  // configuration.
  config_ = std::move(config);
  return {};
}

// True doesn't mean the handshake is complete: it may still wait for the peer, and later reads
// finish it. False can also come from a failed socket send.
bool ServerTlsStream::resume_handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_.get());
  const int e = SSL_get_error(ssl_.get(), r);
  if (r == 1 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return write_pending().has_value();
  }
  note_tls_error();
  (void)write_pending();  // the alert
  return false;
}

platform::IoResult<std::size_t> tls_read_with_deadline(ServerTlsStream& s, std::span<char> buf) {
  std::array<char, record_chunk> incoming;
  for (;;) {
    // 1. Decrypted bytes, the peer's close, or a TLS error.
    if (!buf.empty()) {
      std::size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(s.ssl_.get(), buf.data(), buf.size(), &got) == 1) return got;
      const int e = SSL_get_error(s.ssl_.get(), 0);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        s.note_tls_error();
        s.queue_plain_alert();
        (void)s.write_pending();  // the alert
        return std::unexpected(make_error_code(TlsErrc::invalid_data));
      }
      ERR_clear_error();
    }
    // 2. Handshake messages and alerts go out first.
    if (auto w = s.write_pending(); !w) return std::unexpected(w.error());
    // Checked after the decryption attempt, so bytes received before the socket ended are still
    // delivered first.
    if (s.peer_ended_) return 0;
    // 3. The deadline bounds the socket read.
    std::optional<std::chrono::nanoseconds> within;
    if (s.read_deadline) {
      const auto now = Clock::now();
      if (now >= *s.read_deadline) return std::unexpected(make_error_code(TlsErrc::read_deadline_passed));
      // Recomputed on each pass from the fixed deadline, so a peer that sends a few bytes at a
      // time can't extend it.
      within = *s.read_deadline - now;
    }
    // 5. A close notification already received.
    if ((SSL_get_shutdown(s.ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return 0;
    // 6. One read from the socket: records already there are taken at once, without a time-out
    // set on the socket first.
    auto n = within ? s.socket_.recv_within(incoming, *within) : s.socket_.recv(incoming);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      s.peer_ended_ = true;
      return 0;
    }
    // 7. Hand the records over; they are processed by the read at step 1.
    if (BIO_write(s.rbio_, incoming.data(), static_cast<int>(*n)) != static_cast<int>(*n)) {
      return std::unexpected(make_error_code(TlsErrc::plaintext_buffer_full));
    }
    // With an empty buffer step 1 is skipped, so looping would only keep reading the socket; here
    // 0 doesn't mean the end.
    if (buf.empty()) return 0;
  }
}

// Asks OpenSSL before the socket, because bytes already taken into rbio_ or decrypted no longer
// make the socket readable.
platform::IoResult<bool> tls_wait_readable(ServerTlsStream& s, std::chrono::nanoseconds timeout) {
  if (auto w = s.write_pending(); !w) return std::unexpected(w.error());
  if (s.has_ready_input()) return true;
  // Processing may have produced handshake records the peer waits for.
  if (auto w = s.write_pending(); !w) return std::unexpected(w.error());
  return read_with_timeout(s.socket(), timeout);
}

void tls_send_close(ServerTlsStream& s) {
  (void)s.write_pending();
  ERR_clear_error();
  // Puts the close notification in wbio_. The result is ignored because the peer's reply isn't
  // awaited here; the sending side is shut down only after the flush succeeded.
  SSL_shutdown(s.ssl());
  ERR_clear_error();
  if (s.write_pending()) (void)s.socket().shutdown_write();
}

// Closing a socket with unread input can reset the connection and lose data the peer hasn't read
// yet, hence the drain. Full reads of 8,192 bytes reach the limit after 32 rounds.
void tls_close(ServerTlsStream& s) {
  tls_send_close(s);
  const auto deadline = Clock::now() + drain_time;
  std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (total < drain_limit && Clock::now() < deadline) {
    s.read_deadline = deadline;
    auto n = tls_read_with_deadline(s, scratch);
    if (!n || *n == 0) break;
    total += *n;
  }
}

ReadResult<std::size_t> read_more_tls(ServerTlsStream& stream, std::string& buffer, Clock::time_point deadline) {
  // Needed besides the check inside the read, which comes only before the socket and would still
  // deliver bytes already buffered.
  if (Clock::now() >= deadline) return std::unexpected(ReadError::of(ReadError::Kind::TimedOut));
  stream.read_deadline = deadline;
  std::array<char, 4096> scratch;
  auto n = tls_read_with_deadline(stream, scratch);
  if (!n) {
    if (n.error() == TlsErrc::read_deadline_passed || platform::is_timeout(n.error())) {
      return std::unexpected(ReadError::of(ReadError::Kind::TimedOut));
    }
    return std::unexpected(ReadError::io_error(n.error()));
  }
  buffer.append(scratch.data(), *n);
  return *n;
}

ReadResult<Request> read_request_tls(ServerTlsStream& stream, std::string& buffer,
                                     const RequestLimits& limits, const PoolPressure& pressure,
                                     std::optional<Clock::time_point> began) {
  const ReadMore more = [&stream](std::string& buf, Clock::time_point deadline) {
    return read_more_tls(stream, buf, deadline);
  };
  return read_request(more, buffer, limits, pressure, began);
}

// Sends each chunk before encrypting the next, so a long body doesn't pile up in wbio_. 20,000
// bytes go out as 16,384 and 3,616.
platform::IoResult<void> TlsSink::write_all(std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), record_chunk);
    if (auto w = stream_.write(data.substr(0, n)); !w) return w;
    if (auto p = stream_.write_pending(); !p) return p;
    data.remove_prefix(n);
  }
  return {};
}

platform::IoResult<std::uint64_t> write_response_tls(ServerTlsStream& stream, Response response, bool is_head,
                                                     bool keep_alive, const WriteRule& rule) {
  AnswerSender sender(rule, stream.sent);
  // Clears the pointer on every way out, exceptions included. It is declared after `sender`, so it
  // runs before the sender it points to is destroyed.
  struct During {
    ServerTlsStream& stream;
    ~During() { stream.answer = nullptr; }
  } during{stream};
  stream.answer = &sender;
  TlsSink sink(stream);
  return write_response(sink, std::move(response), is_head, keep_alive);
}

platform::IoResult<std::uint64_t> copy_to_tls_client(int file, std::uint64_t count, ServerTlsStream& stream) {
  TlsSink sink(stream);
  auto n = copy_file_to(file, count, sink);
  // Asked for 1,000 bytes of a file that ends at 600, this reports an error instead of the short
  // count.
  if (n && *n < count) return std::unexpected(make_error_code(platform::IoErrc::unexpected_end));
  return n;
}

}  // namespace qv
