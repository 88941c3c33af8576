// One host's site administration: the sign-in part (the node's session table, the node store,
// the host's throttle), the flags and the summary of which of the server's features the site
// uses, the node's settings the feature switches need, and the host's worker and back-end
// parts. Built once when the host starts and only read afterwards; what changes at run time
// lives in the node's tables behind their own locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/failure_table.hpp"
#include "qvserver/src/pg/connect_config.hpp"
#include "qvserver/src/pg/pool.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"
#include "qvserver/src/proxy/proxy_route.hpp"
#include "qvserver/src/siteadmin/admin_sessions.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace qv {

// The sign-in part of a host's administration.
struct SiteAdminSignIn {
  std::string host;
  std::optional<NodeStore> store;             // none: the node has no store
  std::shared_ptr<AdminSessionTable> sessions;  // the node's, or one of the caller's own
  std::shared_ptr<EventLog> log;
  // Failed sign-ins of this host's own administrators per client and login, and of every login
  // per client.
  std::shared_ptr<SignInThrottle> limiter;
  // Failed sign-ins of the logins that have no site administrator here (node administrators and
  // unknown logins) per client and login: the node's table, so that each host is not a fresh
  // five guesses at a node administrator's password.
  std::shared_ptr<FailureTable> node_logins;
};

// The host's worker program, its link and the slot of its supervised program.
struct SiteWorkerPart {
  ProgramSpec program;
  WorkerHandle handle;
  std::shared_ptr<ProgramSlot> slot;
};

// The host's forwarding routes and, when the server runs the back end itself, its program and
// the slot of its supervised program; the logs folder holds the program's output files.
struct SiteBackendPart {
  std::vector<ProxyRoute> routes;
  std::optional<ProgramSpec> program;
  std::shared_ptr<ProgramSlot> slot;
  std::filesystem::path logs_folder;
};

// An embedded file of the administration: its bytes and Content-Type.
struct AdminAsset {
  std::string_view bytes;
  std::string_view content_type;
};
// Finds an embedded file by its name: the page (""), "start.js", the shared files, or a panel key.
using AdminAssetLookup = std::function<std::optional<AdminAsset>(std::string_view name)>;
// The program's own table of embedded files.
std::optional<AdminAsset> builtin_admin_asset(std::string_view name);

// What sets the node's reload request.
using ReloadHandle = std::function<void()>;

class SiteAdmin final : public RouteHandler {
 public:
  SiteAdmin() = default;
  SiteAdmin(const SiteAdmin&) = delete;
  SiteAdmin& operator=(const SiteAdmin&) = delete;

  Response handle(const Request& request, const RequestContext& context) override;

  std::optional<std::int64_t> tenant;  // the host's client tenant
  SiteAdminSignIn sign_in;
  std::string site_name;
  std::vector<std::string> site_roles;  // every role of the site's resources, in byte order, each once
  std::optional<ConnectConfig> provisioning;
  std::optional<std::filesystem::path> data_folder;  // where node.db and the settings documents are
  ReloadHandle reload;
  std::optional<SiteWorkerPart> worker;
  std::optional<SiteBackendPart> backend;
  Json summary = Json::object();
  std::shared_ptr<RouteHandler> wrapped;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<PgPool> site_pool;  // none: the host has no database connection
  std::shared_ptr<EntryCodeTable> entry_codes;
  AdminAssetLookup assets = builtin_admin_asset;
  bool accounts_manageable = false;
  bool own_database = false;
  bool data_on = false;
  bool data_switched_by_document = false;
  bool accounts_switch = true;
};

// The sign-in part of a host: the host's name, the store, the session table and the log, with a
// new throttle (5 per client and login, 30 per client) and a table of its own for the logins
// without a site administrator here, which the node replaces with its own.
SiteAdminSignIn new_site_admin(std::string_view host, std::optional<NodeStore> store,
                               std::shared_ptr<AdminSessionTable> sessions, std::shared_ptr<EventLog> log,
                               MonotonicClock clock = steady_clock_now());

// Builds the host's administration from its settings: the summary, the site roles and the
// flags; the node's links and the worker, back-end and entry-code parts are left empty.
std::shared_ptr<SiteAdmin> site_features(const HostSettings& settings, std::shared_ptr<RouteHandler> wrapped,
                                         SiteAdminSignIn sign_in, std::shared_ptr<PgPool> site_pool,
                                         bool node_has_mail, std::shared_ptr<EventLog> log);

// Sets the provisioning settings, the data folder and the reload request.
SiteAdmin& set_site_admin_links(SiteAdmin& admin, std::optional<ConnectConfig> provisioning,
                                std::optional<std::filesystem::path> data_folder, ReloadHandle reload);

// The overview's summary of a host (`site_features` keeps it in the SiteAdmin); `has_database`:
// whether the host has a database to keep its accounts and tables in (its own, or the node's).
Json site_summary(const HostSettings& settings, bool node_has_mail, bool has_database);

// {"can_switch_on": false, "own": ..., "why_not": text}.
Json database_switch_refused(const SiteAdmin& admin, std::string_view text);
// What the page may switch: {"accounts": {...}, "data": {...}}, made afresh on each call.
Json feature_switches(const SiteAdmin& admin);
// Whether the site can have a database of its own made here, and why not.
Json database_switch(const SiteAdmin& admin);

}  // namespace qv
