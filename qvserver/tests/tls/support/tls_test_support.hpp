// The TLS tests' fixtures: certificates made once per test program with the openssl tool, and
// a small OpenSSL client over a loopback socket.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/socket.hpp"

namespace qv::test {

// The folder holding the certificates of make_test_certs.sh (made on first use).
const std::filesystem::path& cert_dir();
std::string read_text(const std::filesystem::path& p);
std::string cert_text(const std::string& name);  // a file of cert_dir()
std::vector<std::uint8_t> cert_der(const std::string& name);

// A listening socket on 127.0.0.1 with a free port, and a connected pair through it.
struct LoopbackPair {
  platform::Socket server;
  platform::Socket client;
};
LoopbackPair loopback_pair();

struct ClientOptions {
  std::optional<std::string> sni;
  std::vector<std::string> alpn;  // empty: none offered
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::string ciphers;      // TLS 1.2 cipher list (empty: default)
  std::string trust_pem;    // when set, the server's chain is verified against it
  std::string verify_host;  // checked when trust_pem is set (name or IP text)
};

// A blocking OpenSSL client over a connected socket.
class TlsClient {
 public:
  TlsClient(platform::Socket socket, const ClientOptions& options);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshake();  // false when the handshake fails
  std::string error() const { return error_; }
  std::string alpn() const;
  int version() const;
  // The peer certificate's common name ("" when none).
  std::string peer_common_name() const;
  X509* peer_certificate() const;
  bool write(std::string_view data);
  // Reads until the peer closes (or `limit` bytes); what arrived.
  std::string read_all(std::size_t limit = 1 << 24);
  SSL* ssl() const { return ssl_; }
  platform::Socket& socket() { return socket_; }

 private:
  platform::Socket socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
};

}  // namespace qv::test
