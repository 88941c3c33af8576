/*
 * Turns failures into one value that callers can show, pass on and classify: client errors start
 * from a given code, server errors from the fields of an ErrorResponse, and both go through the
 * same test for a lost connection.
 */
#include "qvserver/src/pg/pg_error.hpp"

#include <utility>

#include "qvserver/src/lib/utf8.hpp"

namespace qv {

std::string PgError::text() const {
  std::string out = message + " (" + code + ")";
  if (detail) {
    out += ": ";
    out += *detail;
  }
  return out;
}

PgError pg_error(std::string code, std::string message) {
  return PgError{std::move(code), std::move(message), std::nullopt};
}

PgError io_error(std::string message) { return pg_error("io", std::move(message)); }

PgError parse_error_response(std::string_view body) {
  PgError e = pg_error("XX000", "server error");
  std::size_t i = 0;
  while (i < body.size()) {
    // Each field is a type byte and a NUL-terminated value, and a zero type ends the list; other
    // types are stepped over.
    const char type = body[i++];
    if (type == '\0') break;
    const auto nul = body.find('\0', i);
    if (nul == std::string_view::npos) break;
    std::string value = utf8_replacing(body.substr(i, nul - i));
    i = nul + 1;
    if (type == 'C') {
      e.code = std::move(value);
    } else if (type == 'M') {
      e.message = std::move(value);
    } else if (type == 'D') {
      e.detail = std::move(value);
    }
  }
  return e;
}

// SQLSTATE class 08 is a connection failure, and 57P01 a shutdown by the administrator.
bool breaks_connection(const PgError& error) {
  const std::string_view code = error.code;
  return code == "io" || code == "auth" || code == "protocol" || code.starts_with("08") ||
         code.starts_with("57P");
}

}  // namespace qv
