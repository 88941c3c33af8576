// Certificates that HTTPS connections present: the certified key (a chain and its private key),
// the certificate store that picks one by server name on every handshake, and the reading of
// certificate PEM texts and folders.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/tls/openssl_util.hpp"
#include "qvserver/src/tls/pem.hpp"

namespace qv {

// A certificate chain (DER, leaf first) with the signing key made from its private key.
// Immutable; shared by every store, name and connection that uses it.
class CertifiedKey {
 public:
  // Checks that the key belongs to the first certificate of the chain.
  static Result<std::shared_ptr<const CertifiedKey>> make(std::vector<std::string> chain_der,
                                                          const PemPrivateKey& key);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  const std::vector<std::string>& chain_der() const { return chain_der_; }
  X509* leaf() const { return leaf_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  STACK_OF(X509) * extra_chain() const { return extra_; }

 private:
  CertifiedKey() = default;
  std::vector<std::string> chain_der_;
  X509Ptr leaf_;
  STACK_OF(X509)* extra_ = nullptr;  // the chain after the leaf
  PkeyPtr key_;
};

// Loads a private key of any of the PEM reader's forms.
Result<PkeyPtr> load_private_key(const PemPrivateKey& key);

// The certificate store consulted on every handshake: certificates by lower-cased server name
// and an optional fallback for any name. Safe for concurrent use.
class CertResolver {
 public:
  explicit CertResolver(std::shared_ptr<const CertifiedKey> any = nullptr);

  // Stores `key` under every name (ASCII lower-cased); a name already present is replaced.
  void insert_certificate(const std::vector<std::string>& names, std::shared_ptr<const CertifiedKey> key);
  void set_any_certificate(std::shared_ptr<const CertifiedKey> key);
  // The certificate stored under exactly this name (ASCII case ignored); no wildcards.
  std::shared_ptr<const CertifiedKey> find_certificate(std::string_view name) const;
  // Whether a handshake for `name` would get a certificate.
  bool resolve_certificate(std::string_view name) const;
  // The certificate for a client's hello: by its server name with trailing dots removed, else
  // the fallback, else none.
  std::shared_ptr<const CertifiedKey> resolve_for_handshake(std::optional<std::string_view> server_name) const;

 private:
  mutable std::shared_mutex any_mu_;
  std::shared_ptr<const CertifiedKey> any_;
  mutable std::shared_mutex names_mu_;
  std::unordered_map<std::string, std::shared_ptr<const CertifiedKey>> by_name_;
};

std::shared_ptr<CertResolver> new_cert_resolver(std::shared_ptr<const CertifiedKey> any = nullptr);

struct CertifiedKeyWithDates {
  std::shared_ptr<const CertifiedKey> key;
  std::int64_t not_before = 0;  // seconds since 1970
  std::int64_t not_after = 0;
};

// The chain of the first text (every certificate block in order) and the first private key of
// the second; "empty certificate chain", "cannot read certificate validity", the PEM reader's
// or key loader's error, or a key that doesn't belong to the first certificate.
Result<CertifiedKeyWithDates> certified_key_from_pem(std::string_view chain_pem, std::string_view key_pem);

struct LoadedCertificate {
  std::shared_ptr<const CertifiedKey> key;
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  std::string cert_pem;  // cert.pem as read
};

// cert.pem and cert-key.pem of a folder, while the certificate has not expired at `now`
// (seconds since 1970; the system clock when absent). Any fault gives none.
std::optional<LoadedCertificate> read_certificate_folder(const std::filesystem::path& folder,
                                                         std::optional<std::int64_t> now = std::nullopt);

}  // namespace qv
