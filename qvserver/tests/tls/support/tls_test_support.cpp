/*
 * Makes the test certificates once per process by running a shell script, hands them out as text
 * or bytes, connects socket pairs over loopback, and drives an OpenSSL client on one end of such a
 * pair. The client is fully configured on construction; handshake() comes next, and then reads,
 * writes and the queries about the peer. It owns its socket, context and connection.
 */
#include "qvserver/tests/tls/support/tls_test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/random.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv::test {

const std::filesystem::path& cert_dir() {
  static const std::filesystem::path dir = [] {
    // The process ID and a random number keep test programs that run at the same time in separate
    // folders.
    auto d = std::filesystem::temp_directory_path() /
             ("qv-tls-certs-" + std::to_string(::getpid()) + "-" + std::to_string(platform::random_u64()));
    std::filesystem::create_directories(d);
    const std::string cmd = std::string("bash ") + QV_TESTS_DIR + "/support/make_test_certs.sh " + d.string();
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "making the test certificates failed";
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cert_dir(), ec);
    });
    return d;
  }();
  return dir;
}

// A file that can't be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string cert_text(const std::string& name) { return read_text(cert_dir() / name); }

std::vector<std::uint8_t> cert_der(const std::string& name) {
  const std::string s = cert_text(name);
  return {s.begin(), s.end()};
}

LoopbackPair loopback_pair() {
  // Port 0 lets the system choose, so the real port is read back from the listener. The kernel
  // completes the connection from the listen queue, which is why connect and accept can follow one
  // another on one thread.
  auto listener = platform::Socket::listen_tcp(platform::SocketAddress{platform::IpAddress::v4(127, 0, 0, 1), 0});
  EXPECT_TRUE(listener.has_value());
  auto addr = listener->local_address();
  auto client = platform::Socket::connect_tcp(*addr, std::chrono::milliseconds(2000));
  EXPECT_TRUE(client.has_value());
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted.has_value());
  return {std::move(accepted->socket), std::move(*client)};
}

// Context settings must come before SSL_new(), which copies them into the connection; later
// changes to the context's versions or verify mode wouldn't reach it.
TlsClient::TlsClient(platform::Socket socket, const ClientOptions& o) : socket_(std::move(socket)) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, o.min_version);
  SSL_CTX_set_max_proto_version(ctx_, o.max_version);
  if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str());
  if (!o.trust_pem.empty()) {
    // The memory BIO reads the caller's text in place. The store takes its own reference to the
    // certificate, so ours is freed here.
    BIO* bio = BIO_new_mem_buf(o.trust_pem.data(), static_cast<int>(o.trust_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    // Without a trust certificate the client default stays, and a handshake succeeds whatever
    // certificate the server shows.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  if (!o.alpn.empty()) {
    // ALPN wants a length byte before each name: {"h2", "http/1.1"} becomes 2, "h2", 8,
    // "http/1.1", 12 bytes in all.
    std::string wire;
    for (const auto& p : o.alpn) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  ssl_ = SSL_new(ctx_);
  // The descriptor stays owned by `socket_`; freeing the connection doesn't close it.
  SSL_set_fd(ssl_, socket_.fd());
  if (o.sni) SSL_set_tlsext_host_name(ssl_, o.sni->c_str());
  if (!o.trust_pem.empty() && !o.verify_host.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An address has to match an IP entry of the certificate and a name a DNS entry, so the two
    // need different checks.
    if (platform::parse_ip_address(o.verify_host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, o.verify_host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, o.verify_host.c_str(), 0);
    }
  }
}

TlsClient::~TlsClient() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

bool TlsClient::handshake() {
  (void)socket_.set_read_timeout(kEventWait);
  // The error queue belongs to the thread and is read oldest first, so leftovers would be reported
  // as this handshake's failure.
  ERR_clear_error();
  if (SSL_connect(ssl_) == 1) return true;
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  error_ = buf;
  return false;
}

std::string TlsClient::alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  // The name isn't NUL-terminated, and the pointer stays null when no protocol was agreed.
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

int TlsClient::version() const { return SSL_version(ssl_); }

// Borrowed from the connection: callers must not free it or keep it beyond the client.
X509* TlsClient::peer_certificate() const { return SSL_get0_peer_certificate(ssl_); }

std::string TlsClient::peer_common_name() const {
  X509* x = peer_certificate();
  if (x == nullptr) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

bool TlsClient::write(std::string_view data) {
  std::size_t n = 0;
  return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size();
}

// A close, a reset and the read timeout set by handshake() end the loop alike. The limit is
// checked before a read, so the result may pass it by up to 16383 bytes.
std::string TlsClient::read_all(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace qv::test
