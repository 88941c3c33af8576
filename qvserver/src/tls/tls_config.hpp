// The server TLS configuration every TLS listener uses: TLS 1.3 and 1.2 only, no client
// certificates, ALPN "http/1.1", and either one certificate chain with its key or a store that
// picks the certificate by server name on each handshake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/tls/cert_store.hpp"
#include "qvserver/src/tls/openssl_util.hpp"
#include "qvserver/src/tls/pem.hpp"

namespace qv {

// Shared and immutable; connections are made from it.
class ServerTlsConfig {
 public:
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  friend Result<std::shared_ptr<const ServerTlsConfig>> build_server_tls_config(
      std::vector<std::string>, const PemPrivateKey&);
  friend Result<std::shared_ptr<const ServerTlsConfig>> server_tls_config(std::shared_ptr<CertResolver>);
  friend Result<std::shared_ptr<const ServerTlsConfig>> client_hello_front_config();
  SslCtxPtr ctx_;
  std::shared_ptr<const CertifiedKey> key_;      // the one certificate, or
  std::shared_ptr<CertResolver> resolver_;       // the store asked on each handshake
};

using SharedTlsConfig = std::shared_ptr<const ServerTlsConfig>;

// A configuration presenting one chain (DER, leaf first) and its private key.
Result<SharedTlsConfig> build_server_tls_config(std::vector<std::string> chain_der, const PemPrivateKey& key);

// A configuration whose certificate comes from `resolver` on every handshake; a handshake that
// gets none fails.
Result<SharedTlsConfig> server_tls_config(std::shared_ptr<CertResolver> resolver);

// What the front's client-hello callback saw on one connection; the connection's app data
// points to it.
struct ClientHelloSeen {
  bool seen = false;
  std::optional<std::string> server_name;  // the first host name of the server-name extension
};

// The configuration a shared TLS listener reads ClientHellos with: the protocol versions,
// options and ALPN choice of every host configuration, no certificate, and a client-hello
// callback that records the server name and pauses the handshake (`SSL_CLIENT_HELLO_RETRY`)
// so that the connection can be switched to the chosen host's configuration.
Result<SharedTlsConfig> client_hello_front_config();

// Every certificate of the certificate file and the first private key of the key file.
Result<SharedTlsConfig> load_certificate_files(const std::filesystem::path& cert_file,
                                               const std::filesystem::path& key_file);

struct SelfSigned {
  SharedTlsConfig config;
  std::string cert_pem;
  std::string key_pem;  // the new key, "EC PRIVATE KEY"
};

// What a self-signed certificate says beside its key.
struct SelfSignedRequest {
  std::vector<std::string> names;  // IP addresses as IP entries, others as DNS entries
  std::string common_name;         // empty: the first name
  // ASN.1 times "YYYYMMDDHHMMSSZ" (years 1950 to 2049 are written as UTCTime, others as
  // GeneralizedTime); empty: an hour ago and a year from now.
  std::string not_before;
  std::string not_after;
};

// A new EC P-256 key and a self-signed certificate (ECDSA with SHA-256) naming every given name
// in its subject alternative names.
Result<SelfSigned> self_signed_certificate(const SelfSignedRequest& request);
// The same with the first name as common name, valid from an hour ago for a year.
Result<SelfSigned> self_signed_certificate(const std::vector<std::string>& names);

}  // namespace qv
