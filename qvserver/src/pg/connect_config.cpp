#include "qvserver/src/pg/connect_config.hpp"

#include <arpa/inet.h>

#include <utility>

#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

std::unexpected<PgError> refuse(std::string_view reason) {
  return std::unexpected(pg_error(
      "config", std::string(reason) + " (expected postgres://user@host:port/database)"));
}

// Takes decimal digits after at most one "+". The limit is tested after every digit, so `value`
// never passes 655359 and can't wrap, however long the text is. `port` is written only on success:
// "+5433" gives 5433, while "65536" and "+" give false and leave it alone.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // `start` may equal the size, so that an empty last label is seen: "a.." loses one dot above,
  // "a." is left, and the second round finds an empty label at 2 and refuses the name.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!is_dns_label_char(c)) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::expected<ConnectConfig, PgError> parse_postgres_url(std::string_view url,
                                                         std::optional<std::string> password) {
  std::string_view rest;
  if (url.starts_with("postgres://")) {
    rest = url.substr(11);
  } else if (url.starts_with("postgresql://")) {
    rest = url.substr(13);
  } else {
    return refuse("not a postgres:// URL");
  }
  std::string_view options;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    options = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The last "@" divides, so a user may contain one: "a@b@db:5433/x" has the user "a@b".
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return refuse("no user");
  const auto user = rest.substr(0, at);
  if (user.find(':') != std::string_view::npos) {
    return std::unexpected(
        pg_error("config", "put the password in its own setting, not in the URL"));
  }
  const auto after_at = rest.substr(at + 1);
  const auto slash = after_at.find('/');
  if (slash == std::string_view::npos) return refuse("no database");
  const auto database = after_at.substr(slash + 1);
  auto host = after_at.substr(0, slash);
  std::uint16_t port = 5432;
  // The last colon starts the port, so "[::1]:5433" leaves "[::1]" as the host, whose brackets go
  // further down. Without a colon the port stays 5432.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!parse_port(host.substr(colon + 1), port)) return refuse("bad port");
    host = host.substr(0, colon);
  }
  if (user.empty() || host.empty() || database.empty()) {
    return refuse("user, host and database are required");
  }
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);

  bool tls_on = false;
  std::optional<std::string> ca;
  std::size_t start = 0;
  // Empty pieces are skipped, so no options at all, "?" alone and a doubled "&" are all fine. When
  // an option is repeated, the last one counts.
  while (start <= options.size()) {
    auto amp = options.find('&', start);
    if (amp == std::string_view::npos) amp = options.size();
    const auto piece = options.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto key = piece.substr(0, eq);
    if (eq != std::string_view::npos) {
      const auto value = piece.substr(eq + 1);
      if (key == "ca") {
        ca = std::string(value);
        continue;
      }
      if (key == "tls" && (value == "on" || value == "off")) {
        tls_on = value == "on";
        continue;
      }
    }
    // The value of an unknown option may be a secret (?password=...): only the key is shown,
    // except for `tls`, whose values are never secret.
    const auto shown = key == "tls" ? piece : key;
    return std::unexpected(pg_error(
        "config", "unknown URL option " + quote_text(shown) + " (tls=on|off, ca=<file>)"));
  }

  ConnectConfig c;
  c.host = std::string(host);
  c.port = port;
  c.user = std::string(user);
  c.database = std::string(database);
  c.password = std::move(password);
  c.tls.on = tls_on;
  // Decided after the loop because `ca` may come before or after `tls`. With TLS off the file is
  // dropped, which keeps `ca_file` set only together with `on`.
  if (tls_on) c.tls.ca_file = std::move(ca);
  return c;
}

std::expected<TlsServerName, PgError> tls_server_name(std::string_view host) {
  std::string text(host);
  unsigned char buf[16];
  // inet_pton reads up to the first NUL, so a text with one inside is no address of its own.
  const bool whole_text = text.find('\0') == std::string::npos;
  if (whole_text &&
      (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)) {
    return TlsServerName{text, true};
  }
  if (is_dns_name(text)) return TlsServerName{text, false};
  return std::unexpected(
      pg_error("config", quote_text(host) + " is not a valid server name for TLS"));
}

}  // namespace qv
