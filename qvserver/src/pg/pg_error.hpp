// The one error value of the database client and of the data layer built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct PgError {
  // A kind chosen by the client ("io", "config", "protocol", "auth", "pool", ...) or the
  // SQLSTATE the server sent.
  std::string code;
  std::string message;
  std::optional<std::string> detail;

  // "{message} ({code})", then ": {detail}" when there is a detail.
  [[nodiscard]] std::string text() const;
};

// An error the client makes itself: no detail.
PgError pg_error(std::string code, std::string message);

// An I/O failure (socket, resolver, file) or a TLS library failure: code "io".
PgError io_error(std::string message);

// The body of an ErrorResponse message as an error. Never fails: a truncated or empty body
// keeps what was read before the cut, else code "XX000" and message "server error".
PgError parse_error_response(std::string_view body);

// Whether the connection that produced `error` must not be used again.
bool breaks_connection(const PgError& error);

}  // namespace qv
