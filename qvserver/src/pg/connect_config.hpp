// The settings of one PostgreSQL connection, read from a postgres:// URL and a separate password.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qvserver/src/pg/pg_error.hpp"

namespace qv {

struct TlsMode {
  bool on = false;
  // Only with `on`: the certificate-authority file, exactly as the URL wrote it.
  std::optional<std::string> ca_file;

  friend bool operator==(const TlsMode&, const TlsMode&) = default;
};

struct ConnectConfig {
  std::string host;  // as written, leading "[" and trailing "]" removed
  std::uint16_t port = 5432;
  std::string user;
  std::string database;
  std::string application_name = "qvserver";
  std::optional<std::string> password;
  TlsMode tls;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds io_timeout{60};

  friend bool operator==(const ConnectConfig&, const ConnectConfig&) = default;
};

// Reads postgres://user@host:port/database?tls=on|off&ca=<file> (or postgresql://). Nothing
// is percent-decoded. Refusals have code "config"; their messages never repeat the URL.
std::expected<ConnectConfig, PgError> parse_postgres_url(std::string_view url,
                                                         std::optional<std::string> password);

// The name a TLS connection to `host` checks the server's certificate against.
struct TlsServerName {
  std::string name;
  bool is_ip_address = false;
};
std::expected<TlsServerName, PgError> tls_server_name(std::string_view host);

}  // namespace qv
