/*
 * Turns PEM texts or a certificate folder into a shared key object whose private key is known to
 * match its first certificate, and picks one of these objects for each handshake. Data goes from
 * file to PEM text to DER to OpenSSL objects, and a failure at any step yields no object. The
 * resolver keeps named certificates and the fallback under separate locks, which it takes one
 * after the other and never together. Lookups hand out shared pointers, so a connection keeps its
 * certificate even when the store replaces it meanwhile.
 */
#include "qvserver/src/tls/cert_store.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/tls/der_walk.hpp"

namespace qv {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of a non-ASCII name stay as they are.
// Insertion and lookup both go through here, which is what makes their keys agree.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

Result<PkeyPtr> load_private_key(const PemPrivateKey& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.der.data());
  const long len = static_cast<long>(key.der.size());
  // OpenSSL's error queue belongs to the thread and keeps old entries; clearing it first makes the
  // text below describe this call.
  ERR_clear_error();
  EVP_PKEY* k = nullptr;
  switch (key.form) {
    case PemPrivateKey::Form::pkcs8:
      // PKCS#8 names its own algorithm, so the decoder can work out the key type; the two older
      // forms below need it given.
      k = d2i_AutoPrivateKey(nullptr, &p, len);
      break;
    case PemPrivateKey::Form::pkcs1:
      k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
      break;
    case PemPrivateKey::Form::sec1:
      k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
      break;
  }
  if (k == nullptr) return fail(openssl_error("unusable private key"));
  return PkeyPtr(k);
}

Result<std::shared_ptr<const CertifiedKey>> CertifiedKey::make(std::vector<std::string> chain_der,
                                                               const PemPrivateKey& key) {
  if (chain_der.empty()) return fail("empty certificate chain");
  // The constructor is private, which rules out make_shared. From here on an early return lets the
  // destructor free whatever was built so far.
  std::shared_ptr<CertifiedKey> ck(new CertifiedKey());
  ck->extra_ = sk_X509_new_null();
  if (ck->extra_ == nullptr) return fail("out of memory");
  for (std::size_t i = 0; i < chain_der.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(chain_der[i].data());
    ERR_clear_error();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(chain_der[i].size()));
    if (x == nullptr) return fail(openssl_error("unreadable certificate " + std::to_string(i + 1) + " of the chain"));
    if (i == 0) {
      ck->leaf_.reset(x);
    } else if (sk_X509_push(ck->extra_, x) == 0) {
      // The stack owns a certificate only once the push succeeded, so a failed push leaves it to
      // be freed here.
      X509_free(x);
      return fail("out of memory");
    }
  }
  auto k = load_private_key(key);
  if (!k) return std::unexpected(k.error());
  ck->key_ = std::move(*k);
  ERR_clear_error();
  // Compares the public half of the key with the leaf's public key, so a mismatched pair is
  // refused at loading and not in a handshake.
  if (X509_check_private_key(ck->leaf_.get(), ck->key_.get()) != 1) {
    ERR_clear_error();
    return fail("the private key does not belong to the first certificate of the chain");
  }
  ck->chain_der_ = std::move(chain_der);
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

CertifiedKey::~CertifiedKey() {
  // Frees the stack together with the certificates in it; the leaf isn't among them and goes with
  // its own pointer.
  if (extra_ != nullptr) sk_X509_pop_free(extra_, X509_free);
}

CertResolver::CertResolver(std::shared_ptr<const CertifiedKey> any) : any_(std::move(any)) {}

void CertResolver::insert_certificate(const std::vector<std::string>& names,
                                      std::shared_ptr<const CertifiedKey> key) {
  if (names.empty()) return;
  std::unique_lock lock(names_mu_);
  for (const auto& n : names) by_name_[ascii_lower(n)] = key;
}

void CertResolver::set_any_certificate(std::shared_ptr<const CertifiedKey> key) {
  // Declared outside the locked block so that, if this was the last reference, the old certificate
  // is freed after the lock is released and handshakes don't wait for it.
  std::shared_ptr<const CertifiedKey> old;
  {
    std::unique_lock lock(any_mu_);
    old = std::exchange(any_, std::move(key));
  }
}

std::shared_ptr<const CertifiedKey> CertResolver::find_certificate(std::string_view name) const {
  std::shared_lock lock(names_mu_);
  if (by_name_.empty()) return nullptr;
  auto it = by_name_.find(ascii_lower(name));
  return it == by_name_.end() ? nullptr : it->second;
}

bool CertResolver::resolve_certificate(std::string_view name) const {
  if (find_certificate(name)) return true;
  std::shared_lock lock(any_mu_);
  return any_ != nullptr;
}

std::shared_ptr<const CertifiedKey> CertResolver::resolve_for_handshake(
    std::optional<std::string_view> server_name) const {
  if (server_name) {
    // With the dots gone, "Example.COM." is looked up as "example.com". A name that isn't stored
    // falls through to the fallback, just as a hello without a name does.
    std::string_view n = *server_name;
    while (!n.empty() && n.back() == '.') n.remove_suffix(1);
    if (auto k = find_certificate(n)) return k;
  }
  std::shared_lock lock(any_mu_);
  return any_;
}

std::shared_ptr<CertResolver> new_cert_resolver(std::shared_ptr<const CertifiedKey> any) {
  return std::make_shared<CertResolver>(std::move(any));
}

Result<CertifiedKeyWithDates> certified_key_from_pem(std::string_view chain_pem, std::string_view key_pem) {
  auto chain = read_pem_certificates(chain_pem);
  if (!chain) return std::unexpected(chain.error());
  if (chain->empty()) return fail("empty certificate chain");
  // Refers into the chain, so the dates must be read before the chain is moved into make below.
  const std::string& first = chain->front();
  auto dates = certificate_validity(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
  if (!dates) return fail("cannot read certificate validity");
  auto key = read_pem_private_key(key_pem);
  if (!key) return std::unexpected(key.error());
  auto ck = CertifiedKey::make(std::move(*chain), *key);
  if (!ck) return std::unexpected(ck.error());
  return CertifiedKeyWithDates{std::move(*ck), dates->not_before, dates->not_after};
}

std::optional<LoadedCertificate> read_certificate_folder(const std::filesystem::path& folder,
                                                         std::optional<std::int64_t> now) {
  auto cert = read_text_file(folder / "cert.pem");
  if (!cert) return std::nullopt;
  auto key = read_text_file(folder / "cert-key.pem");
  if (!key) return std::nullopt;
  auto ck = certified_key_from_pem(*cert, *key);
  if (!ck) return std::nullopt;
  std::int64_t t = 0;
  if (now) {
    t = *now;
  } else {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    t = s < 0 ? 0 : s;
  }
  // The second of not_after itself already counts as expired: with not_after 1000, a time of 999
  // loads and 1000 gives none. The start date isn't compared here, only handed on in the result.
  if (t >= ck->not_after) return std::nullopt;
  return LoadedCertificate{std::move(ck->key), ck->not_before, ck->not_after, std::move(*cert)};
}

}  // namespace qv
