/*
 * Wraps OpenSSL for the key work of an ACME exchange: P-256 keys are generated or read from PKCS
 * #8, written back out, and used for signatures and certificate requests. Both ways of making a
 * key here end with a P-256 key, and the fixed 32-byte sizes of the coordinates and signature
 * halves rest on that. A JWS signature takes two steps, a DER signature from OpenSSL and then its
 * conversion to fixed width, while a certificate request keeps its signature in DER. OpenSSL
 * objects sit in unique_ptr aliases, so early returns free them.
 */
#include "qvserver/src/acme/acme_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv {

namespace {

// The free function is a template argument, so the deleter carries no state and needs no argument
// when a pointer is made.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
// A stack needs its own deleter because its free call also takes the function that frees each
// element; freeing the stack alone would leak the extensions in it.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree>;

// The type check alone admits other EC curves, so the group name is compared too. The curve goes
// by two names, prime256v1 in OpenSSL and P-256 at NIST, and either is accepted. A failed lookup
// counts as not P-256.
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

Result<EcKey> EcKey::generate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    // OpenSSL's error queue belongs to the thread; an entry left in it could be taken for the
    // cause of a later, unrelated failure.
    ERR_clear_error();
    return fail("key generation failed");
  }
  return EcKey(std::move(key));
}

Result<EcKey> EcKey::from_pkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8) return fail(openssl_error_text("not a PKCS #8 document"));
  PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return fail(openssl_error_text("unreadable PKCS #8 key"));
  // PKCS #8 can also carry RSA keys or other curves, which get this far without an error. They are
  // turned away here because the 65-byte point and 32-byte halves elsewhere fit P-256.
  if (!is_p256(key.get())) return fail("not an ECDSA P-256 key");
  return EcKey(std::move(key));
}

Result<std::string> EcKey::pkcs8_der() const {
  P8Ptr p8(EVP_PKEY2PKCS8(key_.get()));
  if (!p8) return fail(openssl_error_text("key encoding failed"));
  unsigned char* out = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out);
  if (n <= 0) return fail(openssl_error_text("key encoding failed"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // The buffer, allocated by the i2d call because `out` was null, holds the private key, so it is
  // wiped before it is freed.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return der;
}

Result<std::pair<std::string, std::string>> EcKey::public_xy() const {
  // An uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes: the marker 0x04, X from offset 1 and
  // Y from offset 33. A compressed point has 33 bytes and fails the length check below.
  unsigned char point[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) !=
          1 ||
      len != 65 || point[0] != 0x04) {
    ERR_clear_error();
    return fail("bad account key");
  }
  return std::pair{std::string(reinterpret_cast<char*>(point + 1), 32),
                   std::string(reinterpret_cast<char*>(point + 33), 32)};
}

Result<std::array<std::uint8_t, 64>> ecdsa_der_to_jws(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail(openssl_error_text("signing failed"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are only lent: they belong to `sig` and must be neither freed here nor used after it.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // r fills bytes 0 to 31 and s bytes 32 to 63. A DER integer with its top bit set has 33 bytes
  // because of a sign byte, which the BIGNUM drops. A number that really needs more than 32 bytes
  // makes BN_bn2binpad return -1, so it fails instead of being cut.
  std::array<std::uint8_t, 64> out{};
  // DER drops leading zero bytes; the JWS form keeps both halves 32 bytes wide.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    ERR_clear_error();
    return fail("signing failed");
  }
  return out;
}

// Calls EVP_DigestSign twice: without an output buffer it only reports the largest size the
// signature can have, and the second call signs.
Result<std::array<std::uint8_t, 64>> EcKey::sign_es256(std::string_view data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    ERR_clear_error();
    return fail("signing failed");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return fail("signing failed");
  }
  // The reserved size was an upper bound. For P-256 that is 72 bytes, and a signature of 70 would
  // leave two zero bytes at the end, so the string is cut to the length really written.
  der.resize(len);
  return ecdsa_der_to_jws(der);
}

// The signature comes last because it covers the subject, names and public key; changing one of
// them after X509_REQ_sign would make the request invalid.
Result<std::string> make_certificate_request(const std::vector<std::string>& names, const EcKey& key) {
  if (names.empty()) return fail("a certificate request needs at least one name");
  ReqPtr req(X509_REQ_new());
  // PKCS #10 version 1 is encoded as 0.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail(openssl_error_text("certificate request failed"));
  // This name object belongs to the request, so the entry goes straight into it and nothing is
  // freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.front().data()),
                                 static_cast<int>(names.front().size()), -1, 0) != 1) {
    return fail(openssl_error_text("certificate request failed"));
  }
  NamesPtr sans(GENERAL_NAMES_new());
  if (!sans) return fail(openssl_error_text("certificate request failed"));
  for (const auto& name : names) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!ia5 || ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(ia5);
      return fail(openssl_error_text("certificate request failed"));
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) {
      ASN1_IA5STRING_free(ia5);
      return fail(openssl_error_text("certificate request failed"));
    }
    // `gen` owns `ia5` from here on, so the failure path below frees `gen` alone; freeing both
    // would be a double free. A successful push then passes `gen` on to `sans`.
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(sans.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return fail(openssl_error_text("certificate request failed"));
    }
  }
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
  if (!exts || !ext || sk_X509_EXTENSION_push(exts.get(), ext) == 0) {
    // Reached only while `exts` has not taken `ext` over. Freeing a null extension does nothing.
    X509_EXTENSION_free(ext);
    return fail(openssl_error_text("certificate request failed"));
  }
  // X509_REQ_sign returns the signature's length on success, hence the test against 0 where the
  // other two calls are compared with 1. The extensions are encoded into the request, so `exts`
  // still frees its own.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(openssl_error_text("certificate request failed"));
  }
  unsigned char* out = nullptr;
  const int n = i2d_X509_REQ(req.get(), &out);
  if (n <= 0) return fail(openssl_error_text("certificate request failed"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace qv
