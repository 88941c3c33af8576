// The ECDSA P-256 keys of the ACME client: making one, its PKCS #8 form, its public point,
// ES256 signatures in the JWS form (r then s, 32 bytes each), and the certificate request.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/tls/openssl_util.hpp"

namespace qv {

class EcKey {
 public:
  // A new P-256 key: "key generation failed".
  static Result<EcKey> generate();
  // A PKCS #8 document holding a P-256 key; the library's text for anything else.
  static Result<EcKey> from_pkcs8(std::string_view der);

  // The PKCS #8 document.
  Result<std::string> pkcs8_der() const;
  // The uncompressed public point's coordinates, 32 bytes each, big-endian.
  Result<std::pair<std::string, std::string>> public_xy() const;
  // The SHA-256 ECDSA signature of `data` as r then s, each left-padded to 32 bytes.
  Result<std::array<std::uint8_t, 64>> sign_es256(std::string_view data) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit EcKey(PkeyPtr key) : key_(std::move(key)) {}
  PkeyPtr key_;
};

// A DER signature (SEQUENCE of two INTEGERs) as r then s, each left-padded to 32 bytes.
Result<std::array<std::uint8_t, 64>> ecdsa_der_to_jws(std::string_view der);

// A certificate request for `names` (each a DNS subject alternative name; the subject is the
// first name as common name alone), signed with ECDSA P-256 SHA-256 by `key`, as DER.
Result<std::string> make_certificate_request(const std::vector<std::string>& names, const EcKey& key);

}  // namespace qv
