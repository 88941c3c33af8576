// A blocking OpenSSL client for the server tests, over a loopback connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/socket.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv::test {

class TlsTestClient {
 public:
  // Connects; verifies the server against `ca_file` (a PEM file) when one is given.
  TlsTestClient(const platform::SocketAddress& to, std::optional<std::string> sni,
                const std::string& ca_file = "");
  // Over a connection already made, without verifying the server.
  TlsTestClient(platform::Socket connected, std::optional<std::string> sni);
  ~TlsTestClient();
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  bool handshake();
  bool send(std::string_view bytes);
  // One answer: its head and its Content-Length body (empty when the session ended first).
  std::string read_answer(std::chrono::milliseconds limit = kEventWait);
  // Reads until what arrived (kept from earlier reads) holds `wanted`, and takes it all; what
  // arrived when the session ended or `limit` passed first.
  std::string read_until(std::string_view wanted, std::chrono::milliseconds limit = kEventWait);
  // True when the server ends the session (close notification or end of stream) within
  // `limit` without sending application data.
  bool closed_silently(std::chrono::milliseconds limit);
  platform::Socket& socket() { return socket_; }

 private:
  void start_session(const std::optional<std::string>& sni);

  platform::Socket socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
};

}  // namespace qv::test
