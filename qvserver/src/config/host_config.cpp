// Reading and checking one host's host.json into its HostSettings.
#include <algorithm>
#include <set>
#include <system_error>

#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/config/settings_files.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/http/site_path.hpp"
#include "qvserver/src/pg/quoted_text.hpp"
#include "qvserver/src/pg/site_settings_path.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

bool ieq_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A domain as the certificate store may use it as a folder name: no empty label inside.
bool has_empty_label(std::string_view d) {
  // is_host_name passes over empty labels, so "a..b" and ".a" have to be caught here.
  return d.empty() || d.front() == '.' || d.find("..") != std::string_view::npos;
}

bool is_file(const fs::path& p) {
  // With an error code the test answers false for a path that can't be examined, instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The characters HTTP allows in a header field name.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

bool is_role_name(const Json& v) {
  // The type is tested first because get_ref throws on a value that isn't a string.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_namespace(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::int64_t> whole_i64(const Json& v) {
  // Unsigned values come first because is_number_integer is true for them too.
  // 9223372036854775808, one above INT64_MAX, gives none here instead of turning negative.
  // Fractions give none at the end.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A folder inside the root named by a settings text, canonical; none when it isn't one.
std::optional<fs::path> folder_inside(const fs::path& root, const std::vector<std::string>& segments) {
  fs::path p = root;
  for (const auto& s : segments) p /= s;
  const auto folder = existing_folder(p);
  // The resolved folder is tested, not the joined path, so a link that leads out of the root is
  // refused.
  if (!folder || !path_within(*folder, root)) return std::nullopt;
  return folder;
}

// Fills the access, cache, limit, default document and header settings. Access and cache rules are
// appended even when a fault was reported for them; that has no effect, since load_host_config
// returns no settings once the sink holds an error.
void read_request_rules(ProblemSink& sink, const HostFile& f, const NodeDefaults& defaults, HostSettings& h) {
  for (std::size_t i = 0; i < f.access.size(); ++i) {
    const auto& a = f.access[i];
    const std::string prefix = key_index("access", i);
    AccessRule rule;
    // A rule without a path covers the whole site. Only a path that was given is checked below.
    rule.path = a.path.value_or("/");
    if (a.path && (a.path->empty() || a.path->front() != '/')) sink.error(prefix + ".path", "must start with /");
    if (a.allow.empty() && a.deny.empty()) sink.error(prefix, "give \"allow\", \"deny\" or both");
    rule.lists.allow = read_network_list(sink, prefix, "allow", a.allow);
    // Bad networks are dropped from the list, which would narrow a deny rule, but each drop also
    // reports an error and so keeps the host from loading.
    rule.lists.deny = read_network_list(sink, prefix, "deny", a.deny);
    h.access.push_back(std::move(rule));
  }
  for (std::size_t i = 0; i < f.cache.size(); ++i) {
    const auto& c = f.cache[i];
    const std::string prefix = key_index("cache", i);
    if (!c.path && !c.type) sink.error(prefix, "give a \"path\" prefix, a content \"type\" prefix, or both");
    if (c.path && (c.path->empty() || c.path->front() != '/')) sink.error(prefix + ".path", "must start with /");
    // 315360000 is 10 * 365 * 86400, with leap days not counted.
    if (c.max_age > 315360000) sink.error(prefix + ".max_age", "at most ten years, in seconds");
    h.cache.push_back(CacheRule{c.path, c.type, c.max_age, c.immutable});
  }
  h.limits = overlay_limits(sink, "limits", f.limits, defaults.limits);
  h.default_document = f.default_document.value_or("index.html");
  {
    // The name is resolved as if it were requested: "index.html" gives one segment and passes,
    // "docs/index.html" gives two and is refused.
    const auto segments = resolve_site_path("/" + h.default_document);
    if (!segments || segments->size() != 1) {
      sink.error("default_document", quote_text(h.default_document) + " must be a plain file name");
    }
  }
  static constexpr std::string_view kServerHeaders[] = {
      "date", "host", "upgrade", "connection", "keep-alive", "content-length", "transfer-encoding",
      "content-type", "te", "trailer"};
  for (const auto& [name, value] : f.headers) {
    const std::string key = "headers." + name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      sink.error(key, "not a valid header name");
      continue;
    }
    // Lower-cased for the lookup only, since the list above is in lower case; the header keeps the
    // spelling it was given.
    const std::string lower = ascii_lower(name);
    if (std::find(std::begin(kServerHeaders), std::end(kServerHeaders), lower) != std::end(kServerHeaders)) {
      sink.error(key, "this header is set by the server and can't be configured");
      continue;
    }
    // The value is checked before it is trimmed, so a line break at either end is reported instead
    // of silently removed.
    if (has_control_char(value, true)) {
      sink.error(key, "the value must not contain line breaks or control characters");
      continue;
    }
    h.headers.emplace_back(name, std::string(trim_unicode_space(value)));
  }
  // An explicit null counts as leaving the member out.
  if (f.error_pages && !f.error_pages->is_null()) {
    sink.warning("error_pages", "custom error pages aren't supported; ignored");
  }
}

// Needs h.root and h.domains filled in beforehand, because memberships and landings are checked
// against them. Each faulty member is reported and passed over, so one run can show several
// faults.
void read_client_memberships_landings(ProblemSink& sink, const HostFile& f, HostSettings& h) {
  if (f.client) {
    const Json& c = *f.client;
    if (!c.is_object()) {
      sink.error("client", "an object with \"namespace\", \"start_panel\" and \"tenant\"");
    } else {
      for (const auto& [member, v] : c.items()) {
        if (member == "namespace") {
          if (v.is_string() && is_namespace(v.get_ref<const std::string&>())) {
            h.client.name_space = v.get<std::string>();
          } else {
            sink.error("client.namespace", "1-63 lower-case letters, digits and hyphens");
          }
        } else if (member == "start_panel") {
          if (v.is_string() && is_resource_key(v.get_ref<const std::string&>())) {
            h.client.start_panel = v.get<std::string>();
          } else {
            sink.error("client.start_panel", "a resource key");
          }
        } else if (member == "tenant") {
          // Zero and negative numbers are accepted here, unlike organization ids below.
          if (const auto n = whole_i64(v)) {
            h.client.tenant = *n;
          } else {
            sink.error("client.tenant", "a whole number");
          }
        } else {
          sink.error("client." + member, "unknown key");
        }
      }
    }
  }
  // h.domains holds lower-cased names without final dots. The argument is only lower-cased, so
  // "EXAMPLE.com" finds "example.com" but "example.com." doesn't.
  auto is_host_domain = [&](std::string_view d) {
    const std::string lower = ascii_lower(d);
    return std::find(h.domains.begin(), h.domains.end(), lower) != h.domains.end();
  };
  if (f.memberships) {
    const Json& m = *f.memberships;
    if (!m.is_object()) {
      sink.error("memberships", "an object with \"account_roles\" and \"domain_organizations\"");
    } else {
      MembershipSettings out;
      // Appends the valid names of v to `into`, which also serves as the record of names already
      // seen. is_role_name must stay first in the test, as get_ref relies on the element being a
      // string.
      auto role_list = [&](const Json& v, const std::string& key, std::vector<std::string>& into) {
        if (!v.is_array()) {
          sink.error(key, "a list of role names");
          return;
        }
        for (std::size_t j = 0; j < v.size(); ++j) {
          const Json& e = v[j];
          if (!is_role_name(e) ||
              std::find(into.begin(), into.end(), e.get_ref<const std::string&>()) != into.end()) {
            sink.error(key_index(key, j), "a role name (lower-case letters, digits, _ and -), listed once");
            continue;
          }
          into.push_back(e.get<std::string>());
        }
      };
      for (const auto& [member, v] : m.items()) {
        if (member == "account_roles") {
          role_list(v, "memberships.account_roles", out.account_roles);
        } else if (member == "proxy_roles") {
          role_list(v, "memberships.proxy_roles", out.proxy_roles);
        } else if (member == "any_organization") {
          if (!v.is_object()) {
            sink.error("memberships.any_organization",
                       "an object of account role: [roles it has in any organization]");
            continue;
          }
          for (const auto& [role, list] : v.items()) {
            // all_of is true for an empty list, so [] is accepted and gives the role an entry
            // without any roles. The is_array test comes first so that an object isn't taken for a
            // list of its values.
            const bool ok = list.is_array() && std::all_of(list.begin(), list.end(), is_role_name);
            if (!ok) {
              sink.error("memberships.any_organization." + role, "a list of role names");
              continue;
            }
            auto& roles = out.any_organization[role];
            for (const auto& r : list) roles.push_back(r.get<std::string>());
          }
        } else if (member == "domain_organizations") {
          if (!v.is_object()) {
            sink.error("memberships.domain_organizations", "an object of domain: organization id");
            continue;
          }
          for (const auto& [domain, id] : v.items()) {
            const std::string key = "memberships.domain_organizations." + domain;
            if (!is_host_domain(domain)) {
              sink.error(key, "not one of the host's domains");
              continue;
            }
            const auto n = whole_i64(id);
            // Ids start at 1, so 0 is refused along with fractions and text.
            if (!n || *n < 1) {
              sink.error(key, "an organization id (a whole number above 0)");
              continue;
            }
            // Stored in lower case, the same form as h.domains.
            out.domain_organizations[ascii_lower(domain)] = *n;
          }
        } else {
          sink.error("memberships." + member, "unknown key");
        }
      }
      // This check waits until the whole object has been read, so the outcome doesn't depend on
      // whether "account_roles" or "any_organization" is visited first.
      for (const auto& [role, list] : out.any_organization) {
        if (std::find(out.account_roles.begin(), out.account_roles.end(), role) == out.account_roles.end()) {
          sink.error("memberships.any_organization." + role, "list it in account_roles too");
        }
      }
      h.memberships = std::move(out);
    }
  }
  if (f.landings) {
    for (const auto& [domain, folder] : *f.landings) {
      const std::string key = "landings." + domain;
      if (!is_host_domain(domain)) {
        sink.error(key, "not one of the host's domains");
        continue;
      }
      // Slashes at both ends are dropped, so "/landings/vumi/" and "landings/vumi" mean the same.
      // A bare "/" becomes empty and is left to the segment check below.
      std::string_view trimmed = folder;
      while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      const auto segments = resolve_site_path("/" + std::string(trimmed));
      if (!segments || segments->empty()) {
        sink.error(key, quote_text(folder) + " must be a folder inside the host's root, like \"landings/vumi\"");
        continue;
      }
      // Compared without regard to case, because "Private" opens the same folder on a file system
      // that ignores case.
      if (ieq_ascii((*segments)[0], "private")) {
        sink.error(key, "a landing folder can't be under private/");
        continue;
      }
      const auto canonical = folder_inside(h.root, *segments);
      if (!canonical) {
        sink.error(key, "the folder " + quote_text(folder) + " doesn't exist inside the host's root");
        continue;
      }
      // The canonical path is kept, so later users get the folder that was checked and not the
      // text as written.
      h.landings[ascii_lower(domain)] = *canonical;
    }
  }
}

// One site's own settings. The initial values apply when a flag is left out: data off, accounts
// on. The connection stays raw JSON until load_host_config knows whether it is needed.
struct SiteSettings {
  bool data = false;
  bool accounts = true;
  std::optional<Json> connection;
};

// Returns none both when there are no settings and when they are faulty. Only the second case
// leaves an error in the sink, so the caller may carry on with defaults and let the final error
// count decide.
std::optional<SiteSettings> read_site_settings(ProblemSink& sink, std::string_view name,
                                               const fs::path& server_root) {
  const fs::path file = site_settings_file_path(server_root, name);
  // The document in node.db takes precedence: for a site "shop" it is looked up as "site:shop",
  // and the file is read only when that gives nothing.
  auto text = read_document_in_folder(server_root / "node.db", "site:" + std::string(name));
  if (!text) {
    auto bytes = read_file_bytes(file);
    // A file that can't be read counts as no settings; nothing is reported.
    if (!bytes) return std::nullopt;
    text = std::move(*bytes);
  }
  Json doc;
  try {
    doc = Json::parse(strip_byte_order_marks(*text));
  } catch (const Json::exception&) {
    // Text that isn't JSON becomes null, so the object test below reports both kinds of fault with
    // one message.
    doc = nullptr;
  }
  const std::string shown = file.string();
  if (!doc.is_object()) {
    sink.error("site-settings", shown + " is not a JSON object");
    return std::nullopt;
  }
  for (const auto& [key, v] : doc.items()) {
    if (key != "data" && key != "accounts" && key != "connection") {
      sink.error("site-settings." + key, "unknown key in " + shown);
      return std::nullopt;
    }
  }
  SiteSettings s;
  for (const char* flag : {"data", "accounts"}) {
    if (const auto it = doc.find(flag); it != doc.end()) {
      if (!it->is_boolean()) {
        sink.error(std::string("site-settings.") + flag, "true or false, in " + shown);
        return std::nullopt;
      }
      (std::string_view(flag) == "data" ? s.data : s.accounts) = it->get<bool>();
    }
  }
  // Copied unchecked; read_connection judges it later, and only when the host has no connection of
  // its own.
  if (const auto it = doc.find("connection"); it != doc.end()) s.connection = *it;
  return s;
}

}  // namespace

// Reads host.json and the site settings into one HostSettings. It returns early only when the file
// is missing, unreadable, unparsable or of another schema. Past that point each step reports its
// faults and puts in a usable value or none, so one run shows as many problems as it can, and the
// error count at the end decides whether any settings are returned.
std::optional<HostSettings> load_host_config(const fs::path& root, std::string_view name,
                                             const NodeDefaults& defaults, bool allow_process,
                                             const std::optional<WorkerSettings>& worker,
                                             const fs::path& server_root, std::vector<Problem>& problems,
                                             UnsetSecret unset_secret) {
  const fs::path path = host_json_path(root);
  ProblemSink sink(path.string(), problems, unset_secret);
  const std::string quoted = quote_text(name);
  // Adds a closing message that names the host, after the faults themselves have been reported.
  auto not_loaded = [&]() -> std::optional<HostSettings> {
    sink.error("", "host " + quoted + " not loaded");
    return std::nullopt;
  };
  if (!is_file(path)) {
    sink.error("", "host " + quoted + ": no host.json at <root>/private/config/host.json; host not loaded");
    return std::nullopt;
  }
  const auto text = read_file_bytes(path);
  if (!text) {
    sink.error("", "can't read the file: " + text.error());
    return not_loaded();
  }
  auto parsed = parse_host_file(strip_byte_order_marks(*text));
  if (!parsed) {
    sink.error("", parsed.error().text());
    return not_loaded();
  }
  const HostFile& f = *parsed;
  // Stops before any other member is checked, so a file of another schema isn't judged by the
  // rules of schema 1.
  if (f.schema != 1) {
    sink.error("schema", "this build understands schema 1, not " + std::to_string(f.schema));
    return std::nullopt;
  }
  HostSettings h;
  h.name = std::string(name);
  h.root = root;
  h.config_file = path;
  h.description = f.description;
  h.is_default = f.is_default;
  if (f.name != name) {
    sink.error("name", "is " + quote_text(f.name) + ", but server.json lists this host as " + quoted);
  }

  // Domains.
  for (std::size_t i = 0; i < f.domains.size(); ++i) {
    // " Example.COM. " becomes "example.com". This has to happen before the duplicate test, and
    // the later domain lookups rely on the same form.
    std::string_view t = trim_unicode_space(f.domains[i]);
    while (t.ends_with('.')) t.remove_suffix(1);
    const std::string d = ascii_lower(t);
    const std::string key = key_index("domains", i);
    // A name made only of dots is empty by now and fails is_host_name.
    if (!is_host_name(d) || has_empty_label(d)) {
      sink.error(key, quote_text(d) + " is not a valid host name or IP address");
    } else if (std::find(h.domains.begin(), h.domains.end(), d) != h.domains.end()) {
      sink.error(key, quote_text(d) + " is listed twice");
    } else {
      h.domains.push_back(d);
    }
  }
  // Tests the list as written, not h.domains, so a list whose entries were all refused gets only
  // their own errors.
  if (f.domains.empty()) sink.error("domains", "list at least one name the host answers to");

  // Addresses.
  if (f.listen) {
    // A "listen" section replaces both default lists: a host that gives only http addresses
    // doesn't inherit the default https ones.
    h.http = read_address_list(sink, "listen.http", f.listen->http);
    h.https = read_address_list(sink, "listen.https", f.listen->https);
  } else {
    h.http = defaults.http;
    h.https = defaults.https;
  }
  if (!h.http.empty() && !h.https.empty()) {
    for (const auto& a : h.http) {
      if (std::find(h.https.begin(), h.https.end(), a) != h.https.end()) {
        sink.error("listen", a.to_string() + " is listed as both http and https");
        // One clash is enough to report.
        break;
      }
    }
  } else if (h.http.empty() && h.https.empty()) {
    sink.error("listen", f.listen ? "give at least one http or https address"
                                  : "no addresses: give \"listen\" here, or defaults.listen in server.json");
  }

  // Certificate.
  if (f.certificate) {
    const auto& c = *f.certificate;
    const bool acme = c.acme.value_or(false);
    const bool self_signed = c.self_signed.value_or(false);
    // Counts the file members given. With neither flag set, two select the files and one is
    // reported as incomplete. No choice at all, or a mix such as "self_signed" with "cert", falls
    // through to the last branch. An explicit false counts the same as a flag left out.
    const int files = (c.cert ? 1 : 0) + (c.key ? 1 : 0);
    if (!acme && !self_signed && files == 2) {
      // Relative paths start at the host root; an absolute one replaces it, as the path operator /
      // does.
      h.certificate = {HostCertificate::Kind::files, root / *c.cert, root / *c.key};
      if (!is_file(h.certificate.cert)) {
        sink.error("certificate.cert", "file " + h.certificate.cert.string() + " doesn't exist");
      }
      if (!is_file(h.certificate.key)) {
        sink.error("certificate.key", "file " + h.certificate.key.string() + " doesn't exist");
      }
    } else if (!acme && !self_signed && files == 1) {
      sink.error("certificate", "give both \"cert\" and \"key\"");
    } else if (!acme && self_signed && files == 0) {
      h.certificate.kind = HostCertificate::Kind::self_signed;
    } else if (acme && !self_signed && files == 0) {
      h.certificate.kind = HostCertificate::Kind::acme;
    } else {
      sink.error("certificate",
                 "choose exactly one: \"acme\": true, \"cert\" + \"key\", or \"self_signed\": true");
    }
  }
  // The two mismatches differ in weight: https without a certificate is an error, while an unused
  // certificate only earns a warning.
  if (!f.certificate && !h.https.empty()) sink.error("certificate", kHttpsNeedsCertificate);
  if (f.certificate && h.https.empty()) {
    sink.warning("certificate", "no https addresses, so the certificate isn't used");
  }
  if (h.certificate.kind == HostCertificate::Kind::acme) {
    if (h.http.empty()) {
      sink.error("certificate.acme", "ACME (HTTP-01) needs an http address reachable on port 80");
    }
    // Counts over h.domains, which holds just the accepted names, already in the lower-case form
    // is_public_name expects. With "a.com" and "localhost" the count is 1 of 2, which leads to the
    // warning below.
    const auto public_names = std::count_if(h.domains.begin(), h.domains.end(),
                                            [](const std::string& d) { return is_public_name(d); });
    if (!defaults.public_acme) {
      // Another authority (a test CA, a private one) decides for itself which names it certifies.
    } else if (public_names == 0) {
      sink.error("certificate.acme",
                 "none of the domains can get a public certificate (localhost, IP addresses and "
                 "internal names can't); use \"self_signed\" or \"cert\" + \"key\"");
    } else if (static_cast<std::size_t>(public_names) < h.domains.size()) {
      sink.warning("domains",
                   "names that can't get a public certificate (localhost, IP addresses, internal "
                   "names) are left out of it");
    }
  }

  // Redirect and HSTS.
  if (f.redirect_http == true && h.https.empty()) {
    sink.error("redirect_http", "there are no https addresses to redirect to");
  }
  // Without a setting, redirection is on exactly when the host has an https address.
  h.redirect_http = f.redirect_http.value_or(!h.https.empty());
  if (f.hsts == true && h.https.empty()) sink.error("hsts", "HSTS needs https addresses");
  // Only an explicit true is an error without https; a default of true is quietly switched off
  // here.
  h.hsts = f.hsts.value_or(defaults.hsts) && !h.https.empty();

  // Capacity.
  auto ranged = [&](std::string_view key, std::optional<std::uint64_t> v, std::uint64_t low,
                    std::uint64_t high, std::uint64_t fallback) {
    // The fallback is returned without a range check. An out-of-range value also yields it, so
    // later steps have a number to work with, but the error still stops the load: 2000 workers is
    // reported against 1 to 1024.
    if (!v) return fallback;
    if (*v < low || *v > high) {
      sink.error(key, outside_range(*v, low, high));
      return fallback;
    }
    return *v;
  };
  // At least one worker is required, while the queue and the waiting clients may be 0.
  h.workers = ranged("workers", f.workers, 1, 1024, defaults.workers);
  h.queue = ranged("queue", f.queue, 0, 10000, defaults.queue);
  h.waiting_clients = ranged("waiting_clients", f.waiting_clients, 0, 100000, defaults.waiting_clients);
  // A missing "per_ip" section is treated like a missing member and gives the default.
  h.connections = ranged("per_ip.connections", f.per_ip ? f.per_ip->connections : std::nullopt, 1, 10000,
                         defaults.connections);
  h.requests_per_minute = defaults.requests_per_minute;
  if (f.per_ip && f.per_ip->requests_per_minute) {
    const auto v = *f.per_ip->requests_per_minute;
    if (v < 1 || v > 1000000) {
      sink.error("per_ip.requests_per_minute", outside_range(v, 1, 1000000));
    } else {
      h.requests_per_minute = v;
    }
  }

  read_request_rules(sink, f, defaults, h);
  // Must stay after the domain loop above, whose names it looks up.
  read_client_memberships_landings(sink, f, h);

  // Read once here, because the connection, the "/app" page and the accounts flag below all draw
  // on it.
  const auto site = read_site_settings(sink, name, server_root);

  // The database connection: the host's own (secret files inside its root), else the site
  // settings' (secret files below the server root).
  if (f.connection) {
    h.connection = read_connection(sink, "connection", *f.connection, root, SecretFiles::inside_base);
  } else if (site && site->connection) {
    h.connection = read_connection(sink, "connection", *site->connection, server_root);
  }
  if (f.connections) {
    sink.warning("connections", "further named database connections aren't supported; ignored");
  }

  std::vector<std::string> catalog;
  // A null pointer stands for a section that host.json leaves out. Besides its return value the
  // call fills h.proxy_routes, h.program and the catalog, which the worker check below needs.
  auto rr = read_routes_and_resources(sink, root, f.routes ? &*f.routes : nullptr,
                                      f.resources ? &*f.resources : nullptr, allow_process, h.proxy_routes,
                                      h.program, catalog);
  h.page_paths = std::move(rr.page_paths);
  h.resources = std::move(rr.resources);

  // A site with data switched on but no page paths gets "/app". The test is only meaningful after
  // page_paths has been taken over from the routes.
  if (site && site->data && h.page_paths.empty()) {
    h.page_paths.push_back("/app");
    h.data = true;
  }
  // Without site settings accounts are on, the same default as in SiteSettings.
  h.accounts = site ? site->accounts : true;

  // Catalog and worker must go together. Functions without a worker can't run, so that is an
  // error, reported under the first of them; a worker with nothing to run is only a warning.
  if (!worker && !catalog.empty()) {
    sink.error("resources." + catalog.front() + ".hosting",
               "an out-of-process function needs a worker: add \"worker\": { \"command\": \"...\" } "
               "to this host's entry in server.json");
  } else if (worker && catalog.empty()) {
    sink.warning("resources",
                 "this host has a worker in server.json, but no function with \"adapter\": \"native\" "
                 "and \"hosting\": \"out-of-process\" for it to run");
  }
  if (worker) h.worker = HostWorker{*worker, catalog};

  if (sink.errors() > 0) return not_loaded();
  return h;
}

}  // namespace qv
