/*
 * Turns the address, network, host name and database parts of the settings into typed values. The
 * two list readers report each bad entry to the ProblemSink under its own index and carry on, so a
 * caller learns of a fault from the sink and not from the returned list. The connection reader
 * stops at its first fault and returns nothing. The name tests and connection comparisons report
 * nothing; they only answer, and the host loader words its own messages from the answers.
 */
#include "qvserver/src/config/addresses.hpp"

#include <array>

#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

}  // namespace

std::vector<platform::SocketAddress> read_address_list(ProblemSink& sink, std::string_view key,
                                                       const std::vector<std::string>& entries) {
  std::vector<platform::SocketAddress> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Parsing sees the trimmed text while the message below quotes the entry as written, so stray
    // spaces stay visible to whoever has to correct it.
    const auto addr = platform::parse_socket_address(trim_ascii_space(entries[i]));
    if (!addr) {
      sink.error(key_index(key, i), quote_text(entries[i]) +
                                        " is not an address:port (e.g. \"0.0.0.0:443\" or \"[::]:443\")");
      continue;
    }
    // The parser can yield port 0, so it is refused here as a separate case with its own message.
    if (addr->port == 0) {
      sink.error(key_index(key, i), "port 0 isn't allowed in configuration");
      continue;
    }
    out.push_back(*addr);
  }
  return out;
}

std::vector<IpNetwork> read_network_list(ProblemSink& sink, std::string_view prefix,
                                         std::string_view list,
                                         const std::vector<std::string>& entries) {
  std::vector<IpNetwork> out;
  // The key is joined once and indexed per entry: prefix "access[0]" and list "deny" put the third
  // entry's fault under item 2 of that list. The index counts the entries as given, so dropped
  // ones don't shift it.
  const std::string key = key_join(prefix, list);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto net = parse_ip_network(trim_ascii_space(entries[i]));
    if (!net) {
      sink.error(key_index(key, i),
                 quote_text(entries[i]) + " is not an address or network (e.g. \"10.0.0.0/8\")");
      continue;
    }
    out.push_back(*net);
  }
  return out;
}

bool is_host_name(std::string_view text) {
  // Addresses must be tried first: the label rules below would refuse the ":" in "::1".
  if (platform::parse_ip_address(text)) return true;
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    const bool last = dot == std::string_view::npos;
    // Without a further dot the label runs to the end of the text. "a.bc" gives "a" (start 0, dot
    // 1), then "bc" (start 2, dot set to 4), and the loop ends.
    if (last) dot = text.size();
    const auto label = text.substr(start, dot - start);
    if (label.size() > 63) return false;
    if (!label.empty()) {
      if (label.front() == '-' || label.back() == '-') return false;
      for (const char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-';
        if (!ok) return false;
      }
    }
    if (last) return true;
    // After a final "." start equals text.size(), where substr still gives a valid empty label, so
    // the next pass ends the loop.
    start = dot + 1;
  }
}

bool is_public_name(std::string_view text) {
  if (platform::parse_ip_address(text)) return false;
  if (text.find('.') == std::string_view::npos) return false;
  constexpr std::array<std::string_view, 10> kPrivate{
      ".localhost", ".local", ".internal", ".lan",     ".home.arpa",
      ".test",      ".invalid", ".example", ".corp", ".intranet"};
  for (const auto suffix : kPrivate) {
    // The suffixes carry their dot, so "x.local" matches and "x.notlocal" doesn't. The comparison
    // is case-sensitive, so callers pass lower-case names without a final dot, as load_host_config
    // stores them.
    if (text.ends_with(suffix)) return false;
  }
  return true;
}

std::optional<ConnectionSettings> read_connection(ProblemSink& sink, std::string_view section,
                                                  const Json& value,
                                                  const std::filesystem::path& base,
                                                  SecretFiles files) {
  std::string url;
  std::optional<std::string> password;
  std::uint64_t pool = 8;
  if (value.is_string()) {
    url = value.get<std::string>();
  } else if (value.is_object()) {
    for (const auto& [member, v] : value.items()) {
      // Member names are checked before any value is read, so a misspelt "pasword" is reported
      // instead of being ignored.
      if (member != "url" && member != "password" && member != "pool") {
        sink.error(key_join(section, member), "unknown key");
        return std::nullopt;
      }
    }
    const auto u = value.find("url");
    if (u == value.end() || !u->is_string()) {
      sink.error(key_join(section, "url"),
                 "give the database URL, e.g. \"postgres://qvserver@127.0.0.1:5432/qvserver\"");
      return std::nullopt;
    }
    url = u->get<std::string>();
    if (const auto pw = value.find("password"); pw != value.end()) {
      const std::string key = key_join(section, "password");
      if (!pw->is_string()) {
        sink.error(key, "a secret reference such as \"${env:QV_DB_PASSWORD}\"");
        return std::nullopt;
      }
      password = resolve_secret(sink, key, pw->get_ref<const std::string&>(), base, files);
      if (!password) return std::nullopt;
    }
    if (const auto p = value.find("pool"); p != value.end()) {
      // The sign is tested before the conversion, because -1 read as unsigned would become a huge
      // number. A fraction such as 8.5 fails both tests.
      bool ok = p->is_number_unsigned() ||
                (p->is_number_integer() && p->get<std::int64_t>() >= 0);
      if (ok) {
        pool = p->get<std::uint64_t>();
        ok = pool >= 1 && pool <= 256;
      }
      if (!ok) {
        sink.error(key_join(section, "pool"), "1 to 256 connections");
        return std::nullopt;
      }
    }
  } else {
    sink.error(section, "an object with \"url\", \"password\" and \"pool\", or a postgres:// URL");
    return std::nullopt;
  }
  auto config = parse_postgres_url(url, std::move(password));
  if (!config) {
    // The text form and the object form both end here, so a bad plain URL is also reported under
    // "url".
    sink.error(key_join(section, "url"), config.error().message);
    return std::nullopt;
  }
  return ConnectionSettings{std::move(*config), pool};
}

// Password, pool size and TLS choice are left out: settings with pools of 8 and 16 can share an
// identity and still fail same_connection.
DatabaseIdentity database_identity(const ConnectConfig& config) {
  return DatabaseIdentity{ascii_lower(config.host), config.port, config.user, config.database};
}

bool same_connection(const ConnectionSettings& a, const ConnectionSettings& b) {
  return ascii_lower(a.connect.host) == ascii_lower(b.connect.host) &&
         a.connect.port == b.connect.port && a.connect.database == b.connect.database &&
         a.connect.user == b.connect.user && a.connect.password == b.connect.password &&
         a.pool == b.pool && a.connect.tls == b.connect.tls;
}

}  // namespace qv
