// Small helpers around OpenSSL: owning pointers and the error queue as an error record.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "platform/error.hpp"

namespace qv {

struct OpensslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpensslFree>;
using SslPtr = std::unique_ptr<SSL, OpensslFree>;
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;

// A new configuration of `method` limited to TLS 1.2 and 1.3, without renegotiation.
Result<SslCtxPtr> tls12_13_context(const SSL_METHOD* method);

// The negotiated version of a session: "TLSv1.2", "TLSv1.3" or "other".
std::string tls_version_text(const SSL* ssl);

// The text of the oldest error of this thread's OpenSSL queue (or `fallback` when it is
// empty); the queue is cleared.
std::string openssl_error_text(const std::string& fallback);
// The same as an error record whose message is `what` and whose cause is the library's text.
Error openssl_error(const std::string& what);

}  // namespace qv
