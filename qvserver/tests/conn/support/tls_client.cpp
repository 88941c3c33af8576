/*
 * Drives a TLS connection through OpenSSL on a blocking socket whose read time-out bounds each
 * wait. Both constructors end in `start_session`, which prepares the session without any traffic;
 * `handshake` must succeed before data is exchanged. Decrypted bytes gather in `pending_`, shared
 * by `read_answer` and `read_until`, so what one leaves there the other sees first.
 */
#include "tls_client.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "harness.hpp"

namespace qv::test {

TlsTestClient::TlsTestClient(const platform::SocketAddress& to, std::optional<std::string> sni,
                             const std::string& ca_file) {
  auto s = platform::Socket::connect_tcp(to, std::chrono::seconds(2));
  EXPECT_TRUE(s.has_value());
  if (s) socket_ = std::move(*s);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ca_file.empty()) {
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr), 1);
    // Without a CA file OpenSSL's client default stays in force, and the handshake goes on
    // whatever certificate the server shows.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  start_session(sni);
}

TlsTestClient::TlsTestClient(platform::Socket connected, std::optional<std::string> sni)
    : socket_(std::move(connected)), ctx_(SSL_CTX_new(TLS_client_method())) {
  start_session(sni);
}

void TlsTestClient::start_session(const std::optional<std::string>& sni) {
  ssl_ = SSL_new(ctx_);
  // The session only borrows the descriptor; `socket_` still owns and closes it.
  SSL_set_fd(ssl_, socket_.fd());
  if (sni) SSL_set_tlsext_host_name(ssl_, sni->c_str());
}

TlsTestClient::~TlsTestClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

bool TlsTestClient::handshake() {
  (void)socket_.set_read_timeout(kEventWait);
  return SSL_connect(ssl_) == 1;
}

bool TlsTestClient::send(std::string_view bytes) {
  return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::string TlsTestClient::read_answer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    const auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::string cl = header_of(pending_.substr(0, end + 4), "Content-Length");
      if (!cl.empty()) length = std::stoul(cl);
      if (pending_.size() >= end + 4 + length) {
        std::string answer = pending_.substr(0, end + 4 + length);
        pending_.erase(0, end + 4 + length);
        return answer;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {};
    (void)socket_.set_read_timeout(deadline - now);
    const int n = SSL_read(ssl_, buf, sizeof buf);
    // Bytes of an unfinished answer stay in `pending_`, so a later call can go on from them.
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string TlsTestClient::read_until(std::string_view wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (pending_.find(wanted) == std::string::npos) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    (void)socket_.set_read_timeout(deadline - now);
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // Hands over everything read, including bytes after `wanted`, and does so on a time-out or close
  // as well. The caller has to check that `wanted` is there.
  return std::exchange(pending_, {});
}

bool TlsTestClient::closed_silently(std::chrono::milliseconds limit) {
  (void)socket_.set_read_timeout(limit);
  char c;
  const int n = SSL_read(ssl_, &c, 1);
  if (n > 0) return false;
  const int err = SSL_get_error(ssl_, n);
  // A receive time-out shows as a system-call error with EAGAIN.
  if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  // The server may end with a TLS close alert (ZERO_RETURN) or just drop the TCP connection, which
  // OpenSSL reports as SYSCALL or SSL depending on its version. Each counts as closed.
  return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL;
}

}  // namespace qv::test
