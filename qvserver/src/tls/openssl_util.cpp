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
  const unsigned long e = ERR_peek_error();
  if (e == 0) return Error(what);
  return Error(openssl_error_text(what)).wrap(what);
}

}  // namespace qv
