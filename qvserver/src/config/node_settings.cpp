/*
 * Turns the settings text of a node into checked `NodeSettings`, and compares two such results for
 * a reload. `load_server_config` finds and parses the text, then fills the result section by
 * section; the helpers above it put problems into one shared `ProblemSink` and hand back a
 * fallback or nothing, so reading goes on after a bad value. Faults in the source, the schema or
 * the root folder end the load at once, other errors end it just before the hosts are loaded.
 * Hosts come last because they need the finished defaults and folders. The comparison functions
 * work on finished settings and report nothing.
 */
#include "qvserver/src/config/node_settings.hpp"

#include <algorithm>
#include <system_error>

#include "qvserver/src/config/settings_files.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/mail/mail_address.hpp"
#include "qvserver/src/pg/quoted_text.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// The value when in range, else the error and `fallback`.
std::uint64_t ranged(ProblemSink& sink, std::string_view key, std::optional<std::uint64_t> v,
                     std::uint64_t low, std::uint64_t high, std::uint64_t fallback) {
  if (!v) return fallback;
  // Both ends are allowed. For `defaults.workers`, 1024 passes, while 5000 is reported and gives
  // 32; the counted error still ends the load before the hosts.
  if (*v < low || *v > high) {
    sink.error(key, outside_range(*v, low, high));
    return fallback;
  }
  return *v;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Gives none for a negative number, a fraction or a value of another type. The sign is tested
// before the cast, since -1 as unsigned would become 18446744073709551615.
std::optional<std::uint64_t> whole_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Checks the `mail` section and gives it back only when it added no error; once the keys are
// known, each field is checked even if an earlier one failed, so one load reports them together.
// `server`, `helo` and `from` are required, the others keep the defaults of `MailSettings` when
// missing or null.
std::optional<MailSettings> read_mail(ProblemSink& sink, const Json& mail, const fs::path& config_dir) {
  if (!mail.is_object()) {
    sink.error("mail", "an object with \"server\", \"helo\" and \"from\"");
    return std::nullopt;
  }
  static constexpr std::string_view kKeys[] = {"server", "helo", "from", "port", "max_per_hour",
                                               "username", "password", "ca"};
  // An unknown key ends the section at once, so a misspelled name gives this one error and not a
  // second about the field it was meant for.
  for (const auto& [key, v] : mail.items()) {
    bool known = false;
    for (const auto k : kKeys) known = known || key == k;
    if (!known) {
      sink.error("mail." + key, "unknown key");
      return std::nullopt;
    }
  }
  // The sink is shared with the sections read before, so only a rise above this count tells that
  // this section failed.
  const std::size_t errors_before = sink.errors();
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = mail.find(key);
    if (it == mail.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Null counts as left out here; a value of the wrong type counts as present and is reported
  // below.
  auto present = [&](const char* key) {
    const auto it = mail.find(key);
    return it != mail.end() && !it->is_null();
  };
  MailSettings m;
  const auto server = text("server");
  if (server && is_valid_mail_domain(*server)) {
    m.server = *server;
  } else {
    sink.error("mail.server", "the mail server's name, e.g. \"smtp.example.com\"");
  }
  const auto helo = text("helo");
  if (helo && is_valid_mail_domain(*helo) && helo->find('.') != std::string::npos) {
    m.helo = *helo;
  } else {
    sink.error("mail.helo", "the name this node announces to the mail server, e.g. \"node1.example.com\"");
  }
  const auto from = text("from");
  if (from && check_mail_address(*from)) {
    m.from = *from;
  } else {
    sink.error("mail.from", "the sender address of every message, e.g. \"noreply@example.com\"");
  }
  if (present("port")) {
    const auto n = whole_number(mail["port"]);
    if (n && *n >= 1 && *n <= 65535) {
      m.port = static_cast<std::uint16_t>(*n);
    } else {
      sink.error("mail.port", "a port number; 587 when left out");
    }
  }
  if (present("max_per_hour")) {
    const auto n = whole_number(mail["max_per_hour"]);
    if (n && *n >= 1 && *n <= 100000) {
      m.max_per_hour = static_cast<std::uint32_t>(*n);
    } else {
      sink.error("mail.max_per_hour", "1 to 100000 messages; 200 when left out");
    }
  }
  if (present("username")) {
    const auto u = text("username");
    if (u && !u->empty() && !has_control_char(*u)) {
      m.username = *u;
    } else {
      sink.error("mail.username", "the name to sign in to the mail server with");
    }
  }
  if (present("password")) {
    const auto p = text("password");
    if (!p) {
      sink.error("mail.password", "a secret reference such as \"${file:mail.pw}\"");
    } else {
      m.password = resolve_secret(sink, "mail.password", *p, config_dir);
    }
  }
  // Compares whether the keys are there, not whether their values passed: a bad password next to a
  // user name gives its own error but not this one too.
  if (present("username") != present("password")) {
    sink.error("mail", "give \"username\" and \"password\" together, or neither");
  }
  if (present("ca")) {
    const auto ca = text("ca");
    if (ca && is_file(config_dir / *ca)) {
      m.ca = config_dir / *ca;
    } else {
      sink.error("mail.ca", "a PEM file of certificate authorities; this one doesn't exist");
    }
  }
  if (sink.errors() != errors_before) return std::nullopt;
  return m;
}

bool is_loopback(const platform::SocketAddress& a) {
  if (a.ip.is_v4()) return a.ip.bytes[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return a.ip.bytes == one;
}

std::vector<platform::SocketAddress> console_listen(ProblemSink& sink, std::string_view key,
                                                    const std::vector<std::string>& entries,
                                                    std::uint16_t port, std::string_view message) {
  auto list = read_address_list(sink, key, entries);
  // The test is on what was written, not on what could be read: entries that were all refused
  // don't bring the default address in.
  if (entries.empty()) list.push_back(platform::SocketAddress{platform::IpAddress::v4(127, 0, 0, 1), port});
  for (const auto& a : list) {
    if (!is_loopback(a)) {
      sink.error(key, a.to_string() + std::string(message));
      break;
    }
  }
  return list;
}

}  // namespace

fs::path host_json_path(const fs::path& root) { return root / "private" / "config" / "host.json"; }

bool is_media_type(std::string_view text) { return text.find('/') != std::string_view::npos; }

RequestLimits overlay_limits(ProblemSink& sink, std::string_view prefix,
                             const std::optional<LimitsSection>& section, const RequestLimits& base) {
  // Starts from `base`, so a limit that is missing or out of range keeps the value it had there.
  RequestLimits out = base;
  if (!section) return out;
  auto take = [&](const char* key, const std::optional<std::uint64_t>& v, std::uint64_t low,
                  std::uint64_t high, auto&& set) {
    if (!v) return;
    if (*v < low || *v > high) {
      sink.error(key_join(prefix, key), outside_range(*v, low, high));
      return;
    }
    set(*v);
  };
  take("max_head", section->max_head, 1024, 1048576, [&](std::uint64_t v) { out.max_head = v; });
  take("max_body", section->max_body, 0, 1073741824, [&](std::uint64_t v) { out.max_body = v; });
  take("max_headers", section->max_headers, 8, 1000, [&](std::uint64_t v) { out.max_headers = v; });
  take("idle_seconds", section->idle_seconds, 1, 3600,
       [&](std::uint64_t v) { out.idle_timeout = std::chrono::seconds(v); });
  take("request_seconds", section->request_seconds, 1, 3600,
       [&](std::uint64_t v) { out.request_timeout = std::chrono::seconds(v); });
  return out;
}

std::expected<NodeSettings, std::vector<Problem>> load_server_config(const fs::path& path, UnsetSecret unset_secret) {
  std::vector<Problem> problems;
  ProblemSink sink(path.string(), problems, unset_secret);
  // Empties `problems`, which `sink` writes to, so each use has to return at once.
  auto stop = [&]() { return std::unexpected(std::move(problems)); };

  // The source: the file, or the settings document of a node store.
  std::optional<std::string> text;
  if (path.filename() == "node.db") {
    text = read_document_in_folder(path, "settings");
    if (!text) {
      sink.error("", path.string() + " holds no settings for the node");
      return stop();
    }
  } else {
    std::error_code ec;
    // Only a path known to be missing leads to the `node.db` in its folder. One that exists, or
    // can't be examined for another reason such as denied access, goes to `read_file_bytes`, whose
    // error is then reported and not hidden by settings found in the store.
    const bool examinable = fs::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory);
    if (!examinable && path.has_filename()) {
      const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
      text = read_document_in_folder(folder / "node.db", "settings");
    }
    if (!text) {
      auto bytes = read_file_bytes(path);
      if (!bytes) {
        sink.error("", "can't read the file: " + bytes.error());
        return stop();
      }
      text = std::move(*bytes);
    }
  }
  auto file = parse_server_file(strip_byte_order_marks(*text));
  if (!file) {
    sink.error("", file.error().text());
    return stop();
  }
  const fs::path config_dir = path.parent_path();
  auto in_config_dir = [&](const fs::path& p) { return config_dir.empty() ? p : config_dir / p; };

  NodeSettings s;
  s.config_file = path;
  if (file->schema != 1) {
    sink.error("schema", "this build understands schema 1, not " + std::to_string(file->schema));
    return stop();
  }
  const std::string root_text = file->server_root.value_or(".");
  // Without `server_root` the folder of the configuration file is the root. The load ends here on
  // failure because the admin, ACME, log and host paths below build on it.
  const auto server_root = existing_folder(in_config_dir(root_text));
  if (!server_root) {
    sink.error("server_root", "folder " + quote_text(root_text) + " doesn't exist");
    return stop();
  }
  s.server_root = *server_root;

  // A missing ID and "auto" both leave `node_id` empty, which tells `read_node_id` to use the kept
  // ID or make one.
  if (file->node.id && *file->node.id != "auto") {
    if (is_node_id(*file->node.id)) {
      s.node_id = *file->node.id;
    } else {
      sink.error("node.id", "use \"auto\", or 8-64 letters, digits and hyphens");
    }
  }
  if (file->node.name) s.node_name = *file->node.name;

  // For a bare name such as "server.json" the parent path is empty, so "." stands for the current
  // folder.
  const fs::path secrets_base = config_dir.empty() ? fs::path(".") : config_dir;
  if (file->connection) s.connection = read_connection(sink, "connection", *file->connection, secrets_base);
  if (file->provisioning) {
    s.provisioning = read_connection(sink, "provisioning", *file->provisioning, secrets_base);
  }
  if (file->mail) {
    s.mail = read_mail(sink, *file->mail, secrets_base);
  }

  // Defaults.
  const auto& d = file->defaults;
  if (d.websockets_max) {
    sink.warning("defaults.websockets_max", "a limit on WebSockets isn't supported; ignored");
  }
  if (d.listen) {
    s.defaults.http = read_address_list(sink, "defaults.listen.http", d.listen->http);
    s.defaults.https = read_address_list(sink, "defaults.listen.https", d.listen->https);
  }
  s.defaults.workers = ranged(sink, "defaults.workers", d.workers, 1, 1024, 32);
  s.defaults.queue = ranged(sink, "defaults.queue", d.queue, 0, 10000, 64);
  s.defaults.waiting_clients = ranged(sink, "defaults.waiting_clients", d.waiting_clients, 0, 100000, 1024);
  s.waiting_clients = ranged(sink, "node.waiting_clients", file->node.waiting_clients, 0, 100000, 1024);
  s.defaults.connections = ranged(sink, "defaults.per_ip.connections",
                                  d.per_ip ? d.per_ip->connections : std::nullopt, 1, 10000, 16);
  s.defaults.limits = overlay_limits(sink, "defaults.limits", d.limits, RequestLimits{});
  s.defaults.hsts = d.hsts.value_or(false);
  if (d.per_ip && d.per_ip->requests_per_minute) {
    const auto v = *d.per_ip->requests_per_minute;
    if (v < 1 || v > 1000000) {
      sink.error("defaults.per_ip.requests_per_minute", outside_range(v, 1, 1000000));
    } else {
      s.defaults.requests_per_minute = v;
    }
  }

  if (file->access) {
    s.access.allow = read_network_list(sink, "access", "allow", file->access->allow);
    s.access.deny = read_network_list(sink, "access", "deny", file->access->deny);
  }

  const fs::path admin_folder = s.server_root / "admin";
  if (file->admin) {
    AdminSettings a;
    a.listen = console_listen(sink, "admin.listen", file->admin->listen, 9443,
                              ": the console listens on loopback addresses only; reach it from "
                              "elsewhere through an SSH tunnel");
    a.session = std::chrono::minutes(
        ranged(sink, "admin.session_minutes", file->admin->session_minutes, 5, 720, 30));
    a.plain = file->admin->plain.value_or(false);
    a.folder = admin_folder;
    s.admin = std::move(a);
  }
  // False without an `admin` section. The `api` part below falls back on it, so this has to follow
  // the filling of `s.admin`.
  const bool admin_plain = s.admin && s.admin->plain;
  if (file->api) {
    // A section without `enabled` counts as on. With false, `s.api` stays empty, and the branch
    // below that adds a default isn't reached either.
    if (file->api->enabled.value_or(true)) {
      ApiSettings api;
      api.listen = console_listen(sink, "api.listen", file->api->listen, 9442,
                                  ": the port for programs listens on loopback addresses only, like the console");
      api.plain = file->api->plain.value_or(admin_plain);
      api.folder = admin_folder;
      s.api = std::move(api);
    }
  } else if (s.admin) {
    s.api = ApiSettings{{platform::SocketAddress{platform::IpAddress::v4(127, 0, 0, 1), 9442}},
                        admin_folder, admin_plain};
  }

  // ACME.
  const auto& acme = file->acme;
  s.acme.directory = std::string(kAcmeStagingDirectory);
  // A given `directory` wins and `environment` isn't looked at, not even for a wrong word. With
  // neither, the staging directory stays.
  if (acme.directory) {
    if (acme.directory->starts_with("https://")) {
      s.acme.directory = *acme.directory;
    } else {
      sink.error("acme.directory", "must be an https:// URL");
    }
  } else if (acme.environment && *acme.environment == "production") {
    s.acme.directory = std::string(kAcmeProductionDirectory);
  } else if (acme.environment && *acme.environment != "staging") {
    sink.error("acme.environment", quote_text(*acme.environment) + ": use \"staging\" or \"production\"");
  }
  // Only the public authority's rule on internal names is known; another CA may certify them.
  s.defaults.public_acme =
      s.acme.directory == kAcmeStagingDirectory || s.acme.directory == kAcmeProductionDirectory;
  if (acme.ca) {
    // Taken from the server root, not from the configuration folder as `mail.ca` is.
    const fs::path ca = s.server_root / *acme.ca;
    if (is_file(ca)) {
      s.acme.ca = ca;
    } else {
      sink.error("acme.ca", "file " + ca.string() + " doesn't exist");
    }
  }
  if (acme.email) {
    if (acme.email->find('@') != std::string::npos && !has_unicode_space(*acme.email)) {
      s.acme.email = *acme.email;
    } else {
      sink.error("acme.email", quote_text(*acme.email) + " doesn't look like an email address");
    }
  }
  s.acme.renew_check = std::chrono::hours(ranged(sink, "acme.renew_check_hours", acme.renew_check_hours, 1, 168, 12));
  s.acme.state = s.server_root / acme.state.value_or("acme");

  // Logs.
  const auto& logs = file->logs;
  if (logs.level) {
    bool known = false;
    for (int l = 0; l <= 5; ++l) {
      if (log_level_name(static_cast<LogLevel>(l)) == *logs.level) {
        s.logs.level = static_cast<LogLevel>(l);
        known = true;
      }
    }
    if (!known) {
      sink.error("logs.level", quote_text(*logs.level) + ": use trace, debug, info, warn, error or fatal");
    }
  }
  s.logs.folder = s.server_root / logs.folder.value_or("logs");
  s.logs.retain_days = static_cast<std::uint32_t>(
      ranged(sink, "logs.retain_days", logs.retain_days, 1, 3650, 30));
  // Megabytes become bytes: 100 gives 104857600. The upper bound of 100000 gives 104857600000, far
  // inside 64 bits.
  s.logs.max_bytes = ranged(sink, "logs.max_mb", logs.max_mb, 1, 100000, 100) * 1048576;

  // Hosts.
  const auto entries = collect_host_entries(sink, file->hosts, s.server_root, s.inactive);
  // Errors up to here end the load, together in one list; warnings don't. What `load_hosts`
  // reports comes after this test, so a bad host doesn't fail the node: its problems travel in
  // `s.problems` instead.
  if (sink.errors() > 0) return stop();
  const OwnFolders own{s.server_root, s.acme.state, s.logs.folder};
  s.hosts = load_hosts(sink, entries, own, s.defaults, problems, s.rejected);
  // The outboxes are those of every database in use: the node's and the hosts' own.
  if (s.mail && !s.connection &&
      std::none_of(s.hosts.begin(), s.hosts.end(), [](const HostSettings& h) { return h.connection.has_value(); })) {
    // Also reached with no hosts at all, since `none_of` is true of an empty list.
    sink.warning("mail",
                 "mail is sent from the outbox in the node's database, and this node has no "
                 "\"connection\": nothing will be sent");
  }
  // Has to come after the last report, since `sink` writes to the list emptied here.
  s.problems = std::move(problems);
  return s;
}

bool mail_settings_eq(const MailSettings& a, const MailSettings& b) {
  // `*b.ca` is read only when both sides have a file: unequal presence stops at the first test,
  // and two empty ones at `!a.ca`.
  const bool ca_eq = a.ca.has_value() == b.ca.has_value() && (!a.ca || path_eq(*a.ca, *b.ca));
  return a.server == b.server && a.helo == b.helo && a.from == b.from && a.username == b.username &&
         a.password == b.password && ca_eq && a.max_per_hour == b.max_per_hour && a.port == b.port;
}

// `node_wide_settings_eq` calls this as well. `directory` is compared as text, so two spellings of
// one URL count as a change, while the folder and the CA file go through `path_eq`.
bool settings_part_eq(const NodeSettings& a, const NodeSettings& b) {
  const auto& x = a.acme;
  const auto& y = b.acme;
  const bool ca_eq = x.ca.has_value() == y.ca.has_value() && (!x.ca || path_eq(*x.ca, *y.ca));
  return x.directory == y.directory && path_eq(x.state, y.state) && x.email == y.email && ca_eq &&
         x.renew_check == y.renew_check;
}

// Hosts, listen addresses, request limits, the `admin` and `api` sections and the database
// connections aren't compared, so a difference there still gives true. A new setting that only a
// start applies has to be added here, or a reload would take it for unchanged.
bool node_wide_settings_eq(const NodeSettings& a, const NodeSettings& b) {
  const auto& da = a.defaults;
  const auto& db = b.defaults;
  const auto& la = a.logs;
  const auto& lb = b.logs;
  const bool mail_eq = a.mail.has_value() == b.mail.has_value() && (!a.mail || mail_settings_eq(*a.mail, *b.mail));
  return a.node_name == b.node_name && a.waiting_clients == b.waiting_clients && da.workers == db.workers &&
         da.queue == db.queue && da.waiting_clients == db.waiting_clients &&
         da.connections == db.connections && a.access.allow == b.access.allow && a.access.deny == b.access.deny &&
         settings_part_eq(a, b) && path_eq(la.folder, lb.folder) && la.retain_days == lb.retain_days &&
         la.max_bytes == lb.max_bytes && la.level == lb.level && mail_eq;
}

}  // namespace qv
