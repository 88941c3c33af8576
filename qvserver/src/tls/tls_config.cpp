/*
 * Builds the server TLS configurations and makes self-signed certificates. All three builders
 * start from the same base context and then add their own part: a fixed certificate and key, a
 * callback that asks a resolver, or a callback that records the server name and pauses the
 * handshake. Certificates from files and newly made ones both end in build_server_tls_config. The
 * finished configuration owns the context together with the key or resolver it uses, and is handed
 * out as shared and const.
 */
#include "qvserver/src/tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/random.hpp"
#include "platform/socket.hpp"

namespace qv {
namespace {

constexpr unsigned char http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// The client must offer "http/1.1" when it offers any protocol; a client that offers none
// goes on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  unsigned int i = 0;
  // The list is a row of names, each after a length byte. For "h2" and "http/1.1" it has 12 bytes:
  // at 0 the length 2 doesn't match, i moves to 3, and there the length 8 ends exactly at 12 and
  // matches. A name that would run past the end stops the search, and the offer is refused.
  while (i < inlen) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == sizeof http11 && std::memcmp(in + i + 1, http11, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// TLS 1.2 offers only ephemeral ECDH with an AEAD cipher; TLS 1.3 keeps the library's suites.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

// Settings that must hold for both the front and the host configurations belong here, since a
// connection can start under one and go on under the other.
Result<SslCtxPtr> base_context() {
  auto ctx = tls12_13_context(TLS_server_method());
  if (!ctx) return ctx;
  ERR_clear_error();
  if (SSL_CTX_set_cipher_list(ctx->get(), kTls12Ciphers) != 1) {
    return fail(openssl_error("choosing the TLS 1.2 ciphers"));
  }
  // Each configuration resumes only the sessions and tickets it made: a connection that the front
  // switches to a host's configuration takes that configuration's context with it.
  unsigned char sid_ctx[SSL_MAX_SID_CTX_LENGTH];
  platform::fill_random(std::span<std::uint8_t>(sid_ctx, sizeof sid_ctx));
  if (SSL_CTX_set_session_id_context(ctx->get(), sid_ctx, sizeof sid_ctx) != 1) {
    return fail(openssl_error("setting the session context"));
  }
  // One TLS 1.3 ticket a connection, as each new connection gets its own: the library's second
  // one would cost every full handshake another session encoded, encrypted and MACed.
  SSL_CTX_set_num_tickets(ctx->get(), 1);
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx->get(), select_alpn, nullptr);
  return ctx;
}

int use_cert(SSL* ssl, const CertifiedKey& key) {
  // The final 1 lets the certificate replace one already set on this session. OpenSSL takes its
  // own references, so the caller's key object may go away after the call.
  return SSL_use_cert_and_key(ssl, key.leaf(), key.key(), key.extra_chain(), 1);
}

int resolver_cert_cb(SSL* ssl, void* arg) {
  const auto* resolver = static_cast<const CertResolver*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto key = resolver->resolve_for_handshake(name ? std::optional<std::string_view>(name) : std::nullopt);
  // Returning 0 makes OpenSSL end the handshake with an alert; a client that sent no server name
  // still reaches the resolver, with no name.
  if (!key) return 0;
  return use_cert(ssl, *key) == 1 ? 1 : 0;
}

// The first host_name entry of a server-name extension's bytes.
std::optional<std::string> first_host_name(const unsigned char* p, std::size_t len) {
  if (len < 2) return std::nullopt;
  // Two bytes give the length of the list, then each entry has a type byte, a two-byte length and
  // the name. A nine-character name makes an entry of 12 bytes and an extension of 14. Every
  // length is checked against what is left before it is used, and a malformed list gives none,
  // just as a missing name does.
  std::size_t list = (std::size_t{p[0]} << 8) | p[1];
  p += 2;
  len -= 2;
  if (list > len) return std::nullopt;
  while (list >= 3) {
    const unsigned type = p[0];
    const std::size_t n = (std::size_t{p[1]} << 8) | p[2];
    if (3 + n > list) return std::nullopt;
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + 3), n);
    p += 3 + n;
    list -= 3 + n;
  }
  return std::nullopt;
}

int front_client_hello_cb(SSL* ssl, int*, void*) {
  auto* seen = static_cast<ClientHelloSeen*>(SSL_get_app_data(ssl));
  // The connection's app data must be set before its handshake starts; without it the handshake
  // fails here.
  if (seen == nullptr) return SSL_CLIENT_HELLO_ERROR;
  // The callback runs again if the handshake is resumed under this configuration, so the name is
  // recorded once. It returns the retry value each time, and the handshake can't get past this
  // point until the connection is given another context.
  if (!seen->seen) {
    seen->seen = true;
    const unsigned char* ext = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1)
      seen->server_name = first_host_name(ext, len);
  }
  return SSL_CLIENT_HELLO_RETRY;
}

}  // namespace

Result<SharedTlsConfig> client_hello_front_config() {
  auto ctx = base_context();
  if (!ctx) return std::unexpected(ctx.error());
  SSL_CTX_set_client_hello_cb(ctx->get(), front_client_hello_cb, nullptr);
  auto cfg = std::make_shared<ServerTlsConfig>();
  cfg->ctx_ = std::move(*ctx);
  return SharedTlsConfig(std::move(cfg));
}

Result<SharedTlsConfig> build_server_tls_config(std::vector<std::string> chain_der, const PemPrivateKey& key) {
  auto ck = CertifiedKey::make(std::move(chain_der), key);
  if (!ck) return std::unexpected(ck.error());
  auto ctx = base_context();
  if (!ctx) return std::unexpected(ctx.error());
  ERR_clear_error();
  // OpenSSL also refuses a key here that doesn't belong to the leaf certificate.
  if (SSL_CTX_use_cert_and_key(ctx->get(), (*ck)->leaf(), (*ck)->key(), (*ck)->extra_chain(), 1) != 1) {
    return fail(openssl_error("using the certificate and key"));
  }
  auto cfg = std::make_shared<ServerTlsConfig>();
  cfg->ctx_ = std::move(*ctx);
  cfg->key_ = std::move(*ck);
  return SharedTlsConfig(std::move(cfg));
}

Result<SharedTlsConfig> server_tls_config(std::shared_ptr<CertResolver> resolver) {
  if (!resolver) return fail("no certificate store");
  auto ctx = base_context();
  if (!ctx) return std::unexpected(ctx.error());
  // The context holds a bare pointer to the resolver. The reference stored in the configuration
  // below keeps it alive, so the configuration must be kept while handshakes run.
  SSL_CTX_set_cert_cb(ctx->get(), resolver_cert_cb, resolver.get());
  auto cfg = std::make_shared<ServerTlsConfig>();
  cfg->ctx_ = std::move(*ctx);
  cfg->resolver_ = std::move(resolver);
  return SharedTlsConfig(std::move(cfg));
}

Result<SharedTlsConfig> load_certificate_files(const std::filesystem::path& cert_file,
                                               const std::filesystem::path& key_file) {
  auto cert_text = read_pem_file(cert_file);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto chain = read_pem_certificates(*cert_text);
  // The file reader's errors already name the path, while the PEM errors don't, so only these are
  // wrapped. Both paths may name one combined file, as each reader skips the other's blocks.
  if (!chain) return fail(chain.error().wrap("reading " + cert_file.string()));
  if (chain->empty()) return fail(Error("empty certificate chain").wrap("reading " + cert_file.string()));
  auto key_text = read_pem_file(key_file);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = read_pem_private_key(*key_text);
  if (!key) return fail(key.error().wrap("reading " + key_file.string()));
  return build_server_tls_config(std::move(*chain), *key);
}

Result<SelfSigned> self_signed_certificate(const std::vector<std::string>& names) {
  return self_signed_certificate(SelfSignedRequest{names, {}, {}, {}});
}

Result<SelfSigned> self_signed_certificate(const SelfSignedRequest& request) {
  const std::vector<std::string>& names = request.names;
  if (names.empty()) return fail("a self-signed certificate needs at least one name");
  ERR_clear_error();
  PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return fail(openssl_error("making a P-256 key"));
  X509Ptr x(X509_new());
  if (!x) return fail(openssl_error("making a certificate"));
  // The field counts from zero, so 2 means version 3, which the extensions added below require.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  platform::fill_random(std::span<std::uint8_t>(serial, sizeof serial));
  // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
  // byte from being zero, so the serial is always 16 bytes long: 0x80 becomes 0x01 and 0xFE
  // becomes 0x7F.
  serial[0] &= 0x7F;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (sn == nullptr) return fail(openssl_error("making a serial number"));
  X509_set_serialNumber(x.get(), sn);
  ASN1_INTEGER_free(sn);
  if (request.not_before.empty()) {
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  } else if (ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), request.not_before.c_str()) != 1) {
    return fail(openssl_error("setting the start of the validity to " + request.not_before));
  }
  if (request.not_after.empty()) {
    // Counted from now, not from the start date: with both defaults the certificate spans a year
    // and an hour.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400);
  } else if (ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), request.not_after.c_str()) != 1) {
    return fail(openssl_error("setting the end of the validity to " + request.not_after));
  }
  X509_set_pubkey(x.get(), pkey.get());
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(
                                 (request.common_name.empty() ? names.front() : request.common_name).c_str()),
                             -1, -1, 0);
  // The issuer is a copy of the subject, so it must be set after the common name has been added.
  X509_set_issuer_name(x.get(), subject);

  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const auto& n : names) {
    GENERAL_NAME* g = nullptr;
    if (platform::parse_ip_address(n)) {
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(n.c_str());
      if (ip != nullptr) {
        g = GENERAL_NAME_new();
        // The general name owns the address from here on; it is freed separately only when no
        // general name could be made. The DNS branch follows the same rule.
        if (g != nullptr) GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
        else ASN1_OCTET_STRING_free(ip);
      }
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns != nullptr && ASN1_STRING_set(dns, n.data(), static_cast<int>(n.size())) == 1) {
        g = GENERAL_NAME_new();
        if (g != nullptr) GENERAL_NAME_set0_value(g, GEN_DNS, dns);
        else ASN1_IA5STRING_free(dns);
      } else {
        ASN1_IA5STRING_free(dns);
      }
    }
    if (g == nullptr || sk_GENERAL_NAME_push(gens, g) == 0) {
      // A name that couldn't be added still belongs to this function, while those already in the
      // list are freed with it.
      GENERAL_NAME_free(g);
      GENERAL_NAMES_free(gens);
      return fail(openssl_error("adding the name " + n));
    }
  }
  const int added = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  if (added != 1) return fail(openssl_error("adding the subject alternative names"));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is its own issuer, hence both arguments. The "hash" identifier below is
  // computed from its public key, so the key must already be set.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr || X509_add_ext(x.get(), ext, -1) != 1) {
      X509_EXTENSION_free(ext);
      return fail(openssl_error("adding a certificate extension"));
    }
    // The certificate received a copy, so the extension is freed on success as well.
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above; a field changed after this line would make it
  // invalid.
  if (X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) return fail(openssl_error("signing the certificate"));

  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output itself, and it has to be released with
  // OPENSSL_free.
  const int der_len = i2d_X509(x.get(), &der);
  if (der_len <= 0) return fail(openssl_error("encoding the certificate"));
  std::string cert_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  unsigned char* kder = nullptr;
  const int k_len = i2d_PrivateKey(pkey.get(), &kder);  // SEC1 for an EC key
  if (k_len <= 0) return fail(openssl_error("encoding the key"));
  PemPrivateKey key{PemPrivateKey::Form::sec1, std::string(reinterpret_cast<char*>(kder), static_cast<std::size_t>(k_len))};
  OPENSSL_free(kder);

  // The PEM text is made first because the DER bytes are moved into the chain below.
  std::string pem = der_certificate_to_pem(cert_der);
  std::string key_pem = pem_encode("EC PRIVATE KEY", key.der);
  auto cfg = build_server_tls_config({std::move(cert_der)}, key);
  if (!cfg) return std::unexpected(cfg.error());
  return SelfSigned{std::move(*cfg), std::move(pem), std::move(key_pem)};
}

}  // namespace qv
