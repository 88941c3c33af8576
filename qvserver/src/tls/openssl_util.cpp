/*
 * Makes the OpenSSL context limited to TLS 1.2 and 1.3 and turns the thread's OpenSSL error queue
 * into error records. The context maker empties the queue first, so a failure it reports can't
 * carry the cause of an earlier call.
 */
#include "qvserver/src/tls/openssl_util.hpp"

#include <openssl/err.h>

namespace qv {

std::string openssl_error_text(const std::string& fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Error openssl_error(const std::string& what) {
  // Only peeks, because openssl_error_text takes the same oldest entry off the queue itself. With
  // an empty queue the record has no cause.
  const unsigned long e = ERR_peek_error();
  if (e == 0) return Error(what);
  return Error(openssl_error_text(what)).wrap(what);
}

Result<SslCtxPtr> tls12_13_context(const SSL_METHOD* method) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return fail(openssl_error("making the TLS configuration"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(openssl_error("limiting the TLS versions to 1.2 and 1.3"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

std::string tls_version_text(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION: return "TLSv1.3";
    case TLS1_2_VERSION: return "TLSv1.2";
    default: return "other";
  }
}

}  // namespace qv
