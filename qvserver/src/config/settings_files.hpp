// The typed records of server.json, host.json and accounts.json, read from their texts with
// exact errors. The readers check only the shape of the text (key names, JSON types, integer
// widths, required and repeated keys); meanings are the validator's.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/json_pull.hpp"

namespace qv {

using TextMap = std::map<std::string, std::string>;

// Each list is empty both when its key is left out and when the text gives an empty list. The
// optional around the section in HostFile and DefaultsSection tells whether it was given at all.
struct ListenSection {
  std::vector<std::string> http;
  std::vector<std::string> https;
  // Defaulted, so a member added above takes part in the comparison without further code.
  friend bool operator==(const ListenSection&, const ListenSection&) = default;
};

// A member is none when its key is left out or null, so acme = false differs from acme not given.
// The type holds no rule between cert and key.
struct CertSection {
  std::optional<bool> acme;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<bool> self_signed;
  friend bool operator==(const CertSection&, const CertSection&) = default;
};

struct NodeSection {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> waiting_clients;
};

struct LimitsSection {
  std::optional<std::uint64_t> max_head;
  std::optional<std::uint64_t> max_body;
  std::optional<std::uint64_t> max_headers;
  std::optional<std::uint64_t> idle_seconds;
  std::optional<std::uint64_t> request_seconds;
  friend bool operator==(const LimitsSection&, const LimitsSection&) = default;
};

struct PerIpSection {
  std::optional<std::uint64_t> connections;
  // Narrower than connections: it is read with a 32-bit bound, 4294967295.
  std::optional<std::uint32_t> requests_per_minute;
  friend bool operator==(const PerIpSection&, const PerIpSection&) = default;
};

// The array form follows the table in read_defaults, not the member order here: there
// waiting_clients comes last.
struct DefaultsSection {
  std::optional<ListenSection> listen;
  std::optional<std::uint64_t> workers;
  std::optional<std::uint64_t> queue;
  std::optional<std::uint64_t> waiting_clients;
  // Kept as Json without a table to check its shape, so code using it must look at the type
  // itself. Null never gets here, as it gives none.
  std::optional<Json> websockets_max;
  std::optional<LimitsSection> limits;
  std::optional<PerIpSection> per_ip;
  std::optional<bool> hsts;
};

struct AcmeSection {
  std::optional<std::string> environment;
  std::optional<std::string> email;
  std::optional<std::string> state;
  std::optional<std::string> directory;
  std::optional<std::string> ca;
  std::optional<std::uint64_t> renew_check_hours;
};

struct LogsSection {
  std::optional<std::string> folder;
  std::optional<std::uint32_t> retain_days;
  std::optional<std::uint64_t> max_mb;
  std::optional<std::string> level;
};

struct AdminSection {
  std::vector<std::string> listen;
  std::optional<bool> plain;
  std::optional<std::uint64_t> session_minutes;
};

// An empty listen may mean a missing key or an empty list; plain and enabled keep none apart from
// false.
struct ApiSection {
  std::vector<std::string> listen;
  std::optional<bool> plain;
  std::optional<bool> enabled;
};

struct ListsSection {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct AccessSection {
  std::optional<std::string> path;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CacheSection {
  std::optional<std::string> path;
  std::optional<std::string> type;
  // The key is required, so a parsed section holds 0 only when the text says 0.
  std::uint64_t max_age = 0;
  bool immutable = false;
};

struct HostEntry {
  std::string name;
  std::string root;
  // On by default, unlike allow_process. These initialisers are what a left-out key gives, so
  // changing one changes how existing files are read.
  bool active = true;
  bool allow_process = false;
  std::optional<Json> worker;
};

// node, defaults, acme and logs are there even when their keys are left out, with their members at
// none; admin, api and access are then none. An empty admin object still gives an admin, with no
// listen entries.
struct ServerFile {
  std::uint32_t schema = 0;
  NodeSection node;
  std::optional<std::string> server_root;
  std::optional<Json> connection;
  std::optional<Json> provisioning;
  std::optional<Json> mail;
  DefaultsSection defaults;
  AcmeSection acme;
  LogsSection logs;
  std::optional<AdminSection> admin;
  std::optional<ApiSection> api;
  std::optional<ListsSection> access;
  std::vector<HostEntry> hosts;
};

struct HostFile {
  std::uint32_t schema = 0;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> domains;
  std::optional<ListenSection> listen;
  std::optional<CertSection> certificate;
  std::optional<bool> redirect_http;
  std::optional<bool> hsts;
  bool is_default = false;  // the key `default`
  std::optional<std::uint64_t> workers;
  std::optional<std::uint64_t> queue;
  std::optional<std::uint64_t> waiting_clients;
  std::optional<LimitsSection> limits;
  std::optional<PerIpSection> per_ip;
  std::optional<std::string> default_document;
  // A left-out key and an empty object both give an empty map; landings keeps the two apart
  // through its optional.
  TextMap headers;
  std::vector<AccessSection> access;
  std::vector<CacheSection> cache;
  std::optional<Json> error_pages;
  std::optional<Json> client;
  std::optional<Json> memberships;
  std::optional<TextMap> landings;
  std::optional<Json> routes;
  std::optional<Json> connection;
  std::optional<Json> connections;
  std::optional<Json> resources;
};

struct Account {
  std::string name;
  std::string hash;
  std::string created;
};

struct AccountsFile {
  // In text order. The reader doesn't refuse two accounts with the same name.
  std::vector<Account> accounts;
};

// The entry points. The text is taken as it is: callers remove leading U+FEFF first.
std::expected<ServerFile, SettingsReadError> parse_server_file(std::string_view text);
std::expected<HostFile, SettingsReadError> parse_host_file(std::string_view text);
// Unlike the two above, it passes over unknown keys in its objects.
std::expected<AccountsFile, SettingsReadError> parse_accounts_file(std::string_view text);

// The text with any number of leading U+FEFF characters removed.
std::string_view strip_byte_order_marks(std::string_view text);

}  // namespace qv
