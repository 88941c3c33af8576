/*
 * Turns a host's settings into the state its administration answers from, and works out which
 * features may be switched there. `site_features` derives the flags, roles and summary;
 * `set_site_admin_links` then adds the node's parts, without which the switches are refused.
 * `feature_switches` reads those stored values alone, while `database_switch` may also query the
 * site's pool. Nothing here locks the `SiteAdmin`, so both setup calls must be finished before
 * requests read it. A request enters through `SiteAdmin::handle`, which leaves the answer to
 * `site_admin_page`.
 */
#include "qvserver/src/siteadmin/site_admin_state.hpp"

#include <algorithm>

#include "qvserver/src/pg/query.hpp"
#include "qvserver/src/siteadmin/site_admin_page.hpp"
#include "qvserver/src/webassets/web_assets.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

// Only 1 takes the singular, so 0 reads "0 models".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A count's detail, or "" for none.
std::string counted_or_empty(std::size_t n, std::string_view one, std::string_view many) {
  return n == 0 ? std::string() : counted(n, one, many);
}

Json feature_entry(std::string_view key, std::string_view title, bool on, std::string detail) {
  return Json{{"detail", std::move(detail)}, {"key", key}, {"on", on}, {"title", title}};
}

// The https test comes first, so a site without https reads as http only, whatever certificate
// kind its settings hold.
std::string certificate_text(const HostSettings& s) {
  if (s.https.empty()) return "none: the site answers on http only";
  switch (s.certificate.kind) {
    case HostCertificate::Kind::none:
      return "none";
    case HostCertificate::Kind::acme:
      return "issued and renewed automatically";
    case HostCertificate::Kind::files:
      return "from certificate files";
    case HostCertificate::Kind::self_signed:
      return "a test certificate";
  }
  // Reached only by a value outside the listed kinds. With no default case above, a compiler can
  // warn when a kind is added but not handled.
  return "none";
}

struct ResourceCounts {
  std::size_t models = 0, queries = 0, objects = 0, functions = 0, files = 0;
};

// `Definition` is a variant inside the resource variant, so the sorting takes two steps. The last
// branch of each step is a catch-all: a new alternative would be counted as an object or a file
// without any error.
ResourceCounts count_resources(const HostSettings& s) {
  ResourceCounts c;
  for (const auto& [key, resource] : s.resources) {
    if (std::holds_alternative<FunctionResource>(resource)) {
      ++c.functions;
    } else if (const auto* d = std::get_if<Definition>(&resource)) {
      if (std::holds_alternative<std::shared_ptr<const ModelDef>>(*d))
        ++c.models;
      else if (std::holds_alternative<std::shared_ptr<const QueryDef>>(*d))
        ++c.queries;
      else
        ++c.objects;
    } else {
      ++c.files;
    }
  }
  return c;
}

// Gathers the roles named by models, queries, object types and the methods of object types.
// Functions and files add none.
std::vector<std::string> resource_roles(const HostSettings& s) {
  std::vector<std::string> roles;
  const auto add = [&](const std::vector<std::string>& list) { roles.insert(roles.end(), list.begin(), list.end()); };
  for (const auto& [key, resource] : s.resources) {
    const auto* d = std::get_if<Definition>(&resource);
    if (d == nullptr) continue;
    if (const auto* m = std::get_if<std::shared_ptr<const ModelDef>>(d)) {
      add((*m)->roles);
    } else if (const auto* q = std::get_if<std::shared_ptr<const QueryDef>>(d)) {
      add((*q)->roles);
    } else if (const auto* o = std::get_if<std::shared_ptr<const ObjectTypeDef>>(d)) {
      add((*o)->roles);
      // A method can name roles that its object type doesn't, so both lists are taken.
      for (const auto& method : (*o)->methods) add(method.roles);
    }
  }
  // `unique` drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  std::ranges::sort(roles);
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

}  // namespace

Response SiteAdmin::handle(const Request& request, const RequestContext& context) {
  return site_admin_page(*this, request, context);
}

// Maps a name to a path in the embedded table; "users_code" becomes site-admin/users_code.js and
// "users" becomes site-admin/users.html. The fixed names are tested before the panel rule, which
// would otherwise turn "start.js" into site-admin/start.js.html.
std::optional<AdminAsset> builtin_admin_asset(std::string_view name) {
  // The shared files are the console's own bytes; the page, its start script and the panels
  // lie under site-admin/ (a panel's markup as <key>.html, its code as <key>_code.js).
  std::string path;
  if (name.empty())
    path = "site-admin/index.html";
  else if (name == "start.js")
    path = "site-admin/start.js";
  else if (name == "quarvel.js" || name == "qv-password.js" || name == "shell.css")
    path = "shared/" + std::string(name);
  else if (name.ends_with("_code"))
    path = "site-admin/" + std::string(name) + ".js";
  else
    path = "site-admin/" + std::string(name) + ".html";
  // An unknown name also gets a path above; it is this lookup that turns it into an empty result.
  const WebAsset* asset = find_web_asset(path);
  if (asset == nullptr) return std::nullopt;
  return AdminAsset{asset->bytes, asset->content_type};
}

SiteAdminSignIn new_site_admin(std::string_view host, std::optional<NodeStore> store,
                               std::shared_ptr<AdminSessionTable> sessions, std::shared_ptr<EventLog> log,
                               MonotonicClock clock) {
  SiteAdminSignIn out;
  out.host = std::string(host);
  out.store = std::move(store);
  // A given table is shared with its other holders, so sessions live beyond this host; without
  // one, the host gets a private table that runs on `clock`.
  out.sessions = sessions ? std::move(sessions) : std::make_shared<AdminSessionTable>(clock);
  out.log = std::move(log);
  out.limiter = std::make_shared<SignInThrottle>(kAdminSignInsPerLogin, kAdminSignInsPerAddress, clock);
  // The clock is moved here because this is its last use; the tables above needed copies.
  out.node_logins = std::make_shared<FailureTable>(kAdminSignInsPerLogin, std::move(clock));
  return out;
}

// Builds the feature list in the order it is shown. Each entry's `on` and `detail` are worked out
// separately, so a change to one condition usually needs the same change in the other.
Json site_summary(const HostSettings& s, bool node_has_mail, bool has_database) {
  // A host counts as using the data features when it has at least one page path; the accounts,
  // database and mail entries depend on this too.
  const bool data_on = !s.page_paths.empty();
  const bool own = s.connection.has_value();
  const ResourceCounts c = count_resources(s);
  Json features = Json::array();
  features.push_back(feature_entry("pages", "Web pages", true, "the site's own files"));
  features.push_back(feature_entry(
      "data", "Framework data features", data_on,
      data_on ? counted(c.models, "model", "models") + ", " + counted(c.queries, "query", "queries") + ", " +
                    counted(c.objects, "object", "objects") + ", " +
                    counted(c.files, "panel or file", "panels and files")
              : "models, queries and objects are not in use"));
  constexpr std::string_view no_database = "this node has no database connection";
  // Names the first condition that fails, from the widest to the narrowest: with data off, the
  // text speaks of sign-in even if the database is missing as well. The last two texts are reached
  // exactly when the entry below is on.
  std::string accounts_detail = !data_on        ? "people can't sign in to this site"
                                : !s.accounts   ? "switched off: nobody can sign in with the server's accounts"
                                : !has_database ? std::string(no_database) + ": nobody can sign in"
                                : s.memberships ? "sign-in, roles and sessions, by organization"
                                                : "sign-in, roles and sessions";
  features.push_back(feature_entry("accounts", "Accounts kept by the server", data_on && s.accounts && has_database,
                                   std::move(accounts_detail)));
  // The site's own connection wins over the other cases, so database "shop" on host "db1" reads
  // "shop on db1" even while the data features are off.
  std::string database_detail = own             ? s.connection->connect.database + " on " + s.connection->connect.host
                                : !data_on      ? "not in use"
                                : !has_database ? std::string(no_database)
                                                : "the site's tables are in the node's shared database";
  features.push_back(feature_entry("database", "A database of its own", own, std::move(database_detail)));
  features.push_back(feature_entry("mail", "Outgoing mail", node_has_mail && data_on,
                                   node_has_mail ? "through the node's mail server" : "this node has no mail server set"));
  features.push_back(feature_entry("organizations", "Organizations and memberships", s.memberships.has_value(), ""));
  features.push_back(feature_entry("functions", "Functions run by a worker program", s.worker.has_value(),
                                   counted_or_empty(c.functions, "function", "functions")));
  features.push_back(feature_entry("forwarding", "Forwarding to a back-end program", !s.proxy_routes.empty(),
                                   counted_or_empty(s.proxy_routes.size(), "route", "routes")));
  features.push_back(feature_entry("landings", "Landing pages by domain", !s.landings.empty(),
                                   counted_or_empty(s.landings.size(), "landing", "landings")));
  Json summary = Json::object();
  summary["certificate"] = certificate_text(s);
  summary["description"] = s.description ? Json(*s.description) : Json(nullptr);
  summary["domains"] = s.domains;
  summary["features"] = std::move(features);
  summary["https"] = !s.https.empty();
  summary["site"] = s.name;
  return summary;
}

// `settings` is only read and can go away after the call; the handler, pool, log and sign-in part
// are moved into the result.
std::shared_ptr<SiteAdmin> site_features(const HostSettings& settings, std::shared_ptr<RouteHandler> wrapped,
                                         SiteAdminSignIn sign_in, std::shared_ptr<PgPool> site_pool,
                                         bool node_has_mail, std::shared_ptr<EventLog> log) {
  auto admin = std::make_shared<SiteAdmin>();
  admin->tenant = settings.client.tenant;
  admin->sign_in = std::move(sign_in);
  admin->site_name = settings.name;
  admin->site_roles = resource_roles(settings);
  // Must run before `site_pool` is moved below: a moved-from pointer is null, and the summary
  // would report no database.
  admin->summary = site_summary(settings, node_has_mail, site_pool != nullptr);
  admin->wrapped = std::move(wrapped);
  admin->log = std::move(log);
  admin->site_pool = std::move(site_pool);
  admin->data_on = !settings.page_paths.empty();
  admin->own_database = settings.connection.has_value();
  admin->data_switched_by_document = settings.data;
  admin->accounts_switch = settings.accounts;
  // Reads the pool from `admin`, since the parameter has been moved from by now. A site with
  // memberships is excluded even when its accounts are on.
  admin->accounts_manageable =
      !settings.memberships && settings.accounts && admin->site_pool != nullptr && admin->data_on;
  return admin;
}

// Replaces all three values, so an empty argument clears what was set earlier. Returns the same
// object, not a copy.
SiteAdmin& set_site_admin_links(SiteAdmin& admin, std::optional<ConnectConfig> provisioning,
                                std::optional<std::filesystem::path> data_folder, ReloadHandle reload) {
  admin.provisioning = std::move(provisioning);
  admin.data_folder = std::move(data_folder);
  admin.reload = std::move(reload);
  return admin;
}

Json database_switch_refused(const SiteAdmin& admin, std::string_view text) {
  return Json{{"can_switch_on", false}, {"own", admin.own_database}, {"why_not", text}};
}

// Without a data folder every `can_switch_on` and `can_switch_off` is false. Data that is on
// without the document's own switch can be neither switched on again nor switched off here.
Json feature_switches(const SiteAdmin& admin) {
  const bool folder = admin.data_folder.has_value();
  const bool data_on = admin.data_on;
  // Accounts need data as well: with `accounts_switch` true but data off they show as off, and
  // with a folder they can be switched on.
  const bool accounts_on = admin.accounts_switch && data_on;
  Json data = {{"on", data_on},
               {"can_switch_on", folder && !data_on},
               {"can_switch_off", folder && admin.data_switched_by_document},
               {"on_text",
                "The site starts answering the framework's calls at /app. Nothing can be read or changed through it "
                "until the site's settings name models, queries or objects."},
               {"off_text",
                "The site stops answering the framework's calls at /app, and nobody can sign in with the server's "
                "accounts."}};
  std::string accounts_on_text =
      "People can sign in to this site with accounts kept by the server, and the Accounts screen appears in the menu.";
  if (!data_on) accounts_on_text += " The framework's data features are switched on with it.";
  Json accounts = {{"on", accounts_on},
                   {"can_switch_on", folder && !accounts_on},
                   {"can_switch_off", folder && accounts_on},
                   {"on_text", std::move(accounts_on_text)},
                   {"off_text",
                    "Nobody can sign in to this site with the server's accounts until this is switched on again, and "
                    "everything that needs a role is closed. No account is removed."}};
  return Json{{"accounts", std::move(accounts)}, {"data", std::move(data)}};
}

// Checks run from cheap to costly, and the database is asked last. A site without a pool has no
// shared accounts to count, so it skips that step and may switch.
Json database_switch(const SiteAdmin& admin) {
  if (admin.own_database) return Json{{"can_switch_on", false}, {"own", true}, {"why_not", ""}};
  if (!admin.provisioning || !admin.data_folder)
    return database_switch_refused(
        admin, "This server isn't set up to create databases. The server's administrator can set it up.");
  if (admin.site_pool) {
    // No connection within 5 s: refused, since the site's accounts there can't be counted, and a
    // new database would hide them from the site.
    auto connection = get_pooled_connection(admin.site_pool, 5s);
    if (!connection) {
      return database_switch_refused(
          admin,
          "the server's shared database couldn't be reached, so this site's accounts "
          "there couldn't be counted; nothing was changed");
    }
    // The site name travels as a parameter, not as part of the SQL text, so quotes in it can't
    // change the query.
    auto counted_rows = query_with_params(**connection, "SELECT count(*) FROM qv_users WHERE host = $1",
                                          {PgParam::text(admin.site_name)});
    // Starts as false so that doubt refuses: a failed query, an unexpected row count or a null
    // value leaves it unchanged, and only a count of exactly "0" lets the switch through.
    bool none = false;
    if (counted_rows && counted_rows->rows.size() == 1 && !counted_rows->rows[0].empty() &&
        counted_rows->rows[0][0]) {
      none = *counted_rows->rows[0][0] == "0";
    }
    if (!none)
      return database_switch_refused(
          admin,
          "This site already has accounts in the server's shared database. Moving a "
          "site's existing data is a job for the server's administrator.");
  }
  return Json{{"can_switch_on", true}, {"own", false}, {"why_not", ""}};
}

}  // namespace qv
