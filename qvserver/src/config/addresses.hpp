// Listen addresses, access-list networks, host names and database connections in settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/problem.hpp"
#include "qvserver/src/config/secret_ref.hpp"
#include "qvserver/src/http/ip_network.hpp"
#include "qvserver/src/pg/connect_config.hpp"

namespace qv {

// Numeric "a.b.c.d:port" or "[v6]:port" entries, trimmed; bad ones are reported under
// key[i] and dropped.
std::vector<platform::SocketAddress> read_address_list(ProblemSink& sink, std::string_view key,
                                                       const std::vector<std::string>& entries);

// Networks ("10.0.0.0/8", "::1"); bad ones are reported under prefix.list[i] and dropped.
std::vector<IpNetwork> read_network_list(ProblemSink& sink, std::string_view prefix,
                                         std::string_view list,
                                         const std::vector<std::string>& entries);

// An IP address, or 1 to 253 bytes of dot-separated labels of at most 63 bytes, each non-empty
// label of ASCII letters, digits and "-" and not starting or ending with "-" (empty labels are
// passed over, so a final "." is accepted).
bool is_host_name(std::string_view text);

// A name a public certificate authority can certify: not an IP address, holding a ".", and
// not under a private suffix such as ".local" or ".internal".
bool is_public_name(std::string_view text);

// A database connection setting: the connection and the largest number of pooled
// connections (1 to 256, 8 when not given).
struct ConnectionSettings {
  ConnectConfig connect;
  std::uint64_t pool = 8;

  friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

// The `connection` or `provisioning` section (a postgres:// URL text, or an object with
// `url`, `password` and `pool`); none after reporting its first fault under `section`.
std::optional<ConnectionSettings> read_connection(ProblemSink& sink, std::string_view section,
                                                  const Json& value,
                                                  const std::filesystem::path& base,
                                                  SecretFiles files = SecretFiles::anywhere);

// What makes two settings reach the same database.
struct DatabaseIdentity {
  std::string host;  // ASCII letters lower-cased
  std::uint16_t port = 0;
  std::string user;
  std::string database;

  friend bool operator==(const DatabaseIdentity&, const DatabaseIdentity&) = default;
};
DatabaseIdentity database_identity(const ConnectConfig& config);

// Whether two settings reach the same database as the same login over the same kind of link
// with the same pool size: host (ASCII case ignored), port, database, user, password, pool,
// and the TLS choice with its CA file. A host that asks for TLS must never share a pool made
// without it.
bool same_connection(const ConnectionSettings& a, const ConnectionSettings& b);

}  // namespace qv
