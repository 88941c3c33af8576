#include "qvserver/src/node/host_runtime.hpp"

#include <utility>

#include "platform/thread.hpp"
#include "qvserver/src/calls/site_calls.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_database.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/node/site_creation.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/pipeline/static_route.hpp"
#include "qvserver/src/proxy/proxy.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"
#include "qvserver/src/tls/der_walk.hpp"
#include "qvserver/src/tls/tls_config.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

std::optional<CertificateDates> dates_of(std::string_view pem) {
  auto validity = pem_certificate_validity(pem);
  if (!validity) return std::nullopt;
  return CertificateDates{validity->not_before, validity->not_after};
}

// The TLS configuration and certificate record of a host with HTTPS addresses. An ACME host's
// certificates live in the node's ACME state folder, in a folder named after the host, and its
// check thread runs until the host's stop flag is raised.
Result<std::pair<SharedTlsConfig, RuntimeCertificate>> host_certificate(const HostSettings& settings,
                                                                        const NodeFront& front,
                                                                        const AcmeSettings& acme,
                                                                        const std::shared_ptr<StopFlag>& stop) {
  const HostCertificate& c = settings.certificate;
  switch (c.kind) {
    case HostCertificate::Kind::none:
      return fail("no certificate configured");
    case HostCertificate::Kind::files: {
      auto config = load_certificate_files(c.cert, c.key);
      if (!config) return fail(std::move(config.error()));
      // Read again for the dates; a read error here only leaves them absent.
      auto text = read_pem_file(c.cert);
      return std::pair{std::move(*config), LocalCertificate{"files", text ? dates_of(*text) : std::nullopt}};
    }
    case HostCertificate::Kind::self_signed: {
      auto made = self_signed_certificate(settings.domains);
      if (!made) return fail(std::move(made.error()));
      return std::pair{std::move(made->config), LocalCertificate{"self-signed", dates_of(made->cert_pem)}};
    }
    case HostCertificate::Kind::acme: {
      AcmeConfig config;
      config.directory = acme.directory;
      config.domains = settings.domains;
      config.state_folder = acme.state / settings.name;
      config.email = acme.email;
      config.ca_file = acme.ca;
      config.check_interval = acme.renew_check;
      auto log = std::make_shared<HostLog>(settings.name, front.log);
      auto certs =
          load_host_certificates(acme_config_for_directory(config), front.challenges, log, stop, settings.name);
      if (!certs) return fail(std::move(certs.error()));
      auto tls = server_tls_config((*certs)->store);
      if (!tls) return fail(std::move(tls.error()));
      return std::pair{std::move(*tls), RuntimeCertificate{AcmeRuntimeCertificate{std::move(*certs)}}};
    }
  }
  return fail("unknown certificate kind");
}

// Raises a failed start's stop flag, so that whatever already waits on it (a certificate
// check thread) ends with the start.
struct RaiseUnlessKept {
  std::shared_ptr<StopFlag> stop;
  ~RaiseUnlessKept() {
    if (stop) set_stop_flag(*stop);
  }
};

// Puts a new supervisor into its slot; one already there is dropped, which ends its program.
void supervise_into(ProgramSlot& slot, const HostRuntime& runtime, const char* kind, const ProgramSpec& program,
                    std::shared_ptr<ProcessHooks> hooks) {
  auto made = runtime.start_program ? runtime.start_program(runtime.name(), program, runtime.logs_folder,
                                                            runtime.log, kind, std::move(hooks))
                                    : start_supervisor(runtime.name(), program, runtime.logs_folder, runtime.log,
                                                       kind, std::move(hooks), {}, runtime.jobs);
  if (!made) {
    log_node_event(*runtime.log, LogLevel::error, std::string(kind) + ".exited",
                   "couldn't be supervised: " + made.error().message, runtime.name());
    return;
  }
  std::lock_guard lock(slot.mu);
  slot.supervisor.reset();
  slot.supervisor.emplace(std::move(*made));
}

void stop_program(ProgramSlot& slot) {
  std::optional<Supervisor> taken;
  {
    std::lock_guard lock(slot.mu);
    if (slot.supervisor) {
      taken.emplace(std::move(*slot.supervisor));
      slot.supervisor.reset();
    }
  }
  // Dropped outside the lock: the status read doesn't wait for the program to end.
}

}  // namespace

HostRuntime::~HostRuntime() {
  if (stop) set_stop_flag(*stop);
  // The pool closes its queue as it goes.
}

Result<std::shared_ptr<RouteHandler>> static_host_handler(const HostSettings& settings) {
  auto files = static_files_for_host(settings.root, settings.default_document, settings.landings);
  if (!files)
    return fail(std::move(files.error()).wrap("host " + settings.name + ": root " + settings.root.string()));
  return std::make_shared<StaticFilesRoute>(std::move(*files));
}

ConnectionLimits host_connection_limits(const HostSettings& settings) {
  return ConnectionLimits{settings.connections, 100, default_write_timeout(), settings.limits};
}

Result<std::shared_ptr<HostRuntime>> start_host(const Node& node, const HostSettings& settings,
                                                const NodeFront& front, const AcmeSettings& acme,
                                                std::shared_ptr<HostMetrics> metrics) {
  // A site made in the console whose creation was cut off after its row has its page named.
  name_starter_page(node, settings);
  // 1. The base handler.
  auto handler = node.host_handler_factory ? node.host_handler_factory(settings) : static_host_handler(settings);
  if (!handler) return fail(std::move(handler.error()));
  std::shared_ptr<RouteHandler> route = std::move(*handler);
  // 2. The reverse proxy, whose lines name the host.
  if (!settings.proxy_routes.empty())
    route = std::make_shared<ProxyHandler>(settings.proxy_routes, std::move(route),
                                           std::make_shared<HostLog>(settings.name, node.log));
  // 3. The worker link; its program is started only once the host is installed.
  std::optional<WorkerHandle> worker;
  if (settings.worker) worker = new_worker_link(settings.name, *settings.worker, node.log);
  // 4. Page calls, in front of the proxy and the base handler, with the host's pool (none when
  // neither the host nor the node has a connection) and the node's log. The handler makes its
  // own site-administration state; none is handed to it here.
  std::shared_ptr<const PgPool> calls_database;
  if (!settings.page_paths.empty()) {
    auto database = host_database_pool(node, settings);
    calls_database = database;
    auto calls = new_site_calls(settings, std::move(route), std::move(database), node.log);
    if (worker) calls->worker = *worker;
    route = std::move(calls);
  }
  // 5.-6. The site administration, first in the chain, with the same pool (found again, checked
  // once), the node's store, session table and table of node-wide failed sign-ins, then the
  // node's links, its entry-code table and the host's program slots, in that order.
  auto runtime = std::make_shared<HostRuntime>();
  {
    auto sign_in = new_site_admin(settings.name, node.store, node.admin_sessions, node.log);
    sign_in.node_logins = node.admin_logins;
    auto admin = site_features(settings, std::move(route), std::move(sign_in), host_database_pool(node, settings),
                               node.settings.mail.has_value(), node.log);
    std::optional<ConnectConfig> provisioning;
    if (node.settings.provisioning) provisioning = node.settings.provisioning->connect;
    // The reload request is the node's own (what `request_reload` sets); the handler holds
    // that, not the node.
    set_site_admin_links(*admin, std::move(provisioning), node.settings.server_root,
                         [reload = node.reload] { reload->set(); });
    admin->entry_codes = node.entry_codes;
    if (settings.worker && worker)
      admin->worker = SiteWorkerPart{settings.worker->settings.program, *worker, runtime->worker_slot};
    if (!settings.proxy_routes.empty())
      admin->backend =
          SiteBackendPart{settings.proxy_routes, settings.program, runtime->backend_slot, node.settings.logs.folder};
    route = std::move(admin);
  }

  // 7. The stop flag, raised again should the start fail from here on.
  auto stop = std::make_shared<StopFlag>();
  RaiseUnlessKept raise_on_failure{stop};

  // 8. The certificate.
  RuntimeCertificate certificate;
  SharedTlsConfig tls;
  if (!settings.https.empty()) {
    auto made = host_certificate(settings, front, acme, stop);
    // Named as --check names it: the host.json's certificate key.
    if (!made)
      return fail(std::move(made.error())
                      .wrap(settings.config_file.empty() ? std::string("certificate")
                                                         : settings.config_file.string() + ": certificate"));
    tls = std::move(made->first);
    certificate = std::move(made->second);
  }
  const auto* acme_certificate = std::get_if<AcmeRuntimeCertificate>(&certificate);

  // 9.-10. The middlewares.
  Pipeline pipeline;
  pipeline.middlewares.push_back(std::make_shared<SecurityHeaders>(settings.headers, true, settings.hsts));
  if (!settings.cache.empty()) pipeline.middlewares.push_back(std::make_shared<CacheRules>(settings.cache));
  if (!settings.https.empty() && settings.redirect_http && acme_certificate != nullptr)
    pipeline.middlewares.push_back(
        domain_https_redirect(settings.https.front().port, acme_certificate->certificates->store));
  else if (!settings.https.empty() && settings.redirect_http)
    pipeline.middlewares.push_back(
        std::make_shared<HttpsRedirect>(settings.https.front().port, settings.domains));
  if (!settings.access.empty()) pipeline.middlewares.push_back(std::make_shared<AccessRules>(settings.access));
  if (settings.requests_per_minute)
    pipeline.middlewares.push_back(std::make_shared<RateLimit>(*settings.requests_per_minute));
  if (node.middleware_factory)
    for (auto& m : node.middleware_factory(settings)) pipeline.middlewares.push_back(std::move(m));
  pipeline.handler = std::move(route);

  // 11. The host's own pool and client counts.
  auto pool = new_thread_pool(settings.workers, settings.queue, node.pool_spawner);
  if (!pool) return fail(std::move(pool.error()));

  // 12. The runtime.
  runtime->settings = settings;
  runtime->certificate = std::move(certificate);
  runtime->calls_database = std::move(calls_database);
  runtime->pipeline = std::move(pipeline);
  runtime->logs_folder = node.settings.logs.folder;
  runtime->limits = host_connection_limits(settings);
  runtime->pool = std::move(*pool);
  runtime->clients = std::make_shared<ClientCounts>();
  runtime->metrics = std::move(metrics);
  runtime->stop = std::move(stop);
  runtime->log = front.log;
  runtime->tls = std::move(tls);
  runtime->started = std::chrono::system_clock::now();
  runtime->serve.limits = runtime->limits;
  runtime->serve.log = runtime->log;
  runtime->serve.stop = runtime->stop;
  runtime->serve.host = settings.name;
  runtime->serve.metrics = runtime->metrics;
  runtime->serve.pressure = runtime->pool.pressure();
  runtime->serve.slow_readers = front.slow_readers;
  runtime->serve.waits = std::make_shared<ClientWaitPlaces>(settings.waiting_clients, front.client_waits);
  // A WebSocket upgrade that the proxy answered goes on through the pump.
  if (!settings.proxy_routes.empty()) {
    runtime->serve.upgrade_pump = plain_upgrade_pump();
    runtime->serve.tls_upgrade_pump = tls_upgrade_pump();
  }
  runtime->worker = std::move(worker);
  runtime->start_program = node.program_starter;
  runtime->jobs = front.jobs;
  raise_on_failure.stop.reset();
  return runtime;
}

void log_host_started(EventLog& log, const HostRuntime& runtime, ServedSchemes served) {
  const auto& s = runtime.settings;
  const bool https = runtime.tls != nullptr && served.https;
  std::string domains;
  Json list = Json::array();
  for (const auto& d : s.domains) {
    if (!domains.empty()) domains += ", ";
    domains += d;
    list.push_back(d);
  }
  log_node_event(log, LogLevel::info, "host.started",
                 "serving " + domains + " (" +
                     (served.http ? (https ? "http + https" : "http") : (https ? "https" : "no address")) + ", " +
                     std::to_string(s.workers) + " workers)",
                 s.name, {{"domains", std::move(list)}, {"https", https}});
}

void supervise_host_programs(HostRuntime& runtime) {
  const HostSettings& s = runtime.settings;
  if (s.worker && runtime.worker)
    supervise_into(*runtime.worker_slot, runtime, "worker", s.worker->settings.program, runtime.worker->link);
  if (s.program) supervise_into(*runtime.backend_slot, runtime, "process", *s.program, nullptr);
}

void stop_host_programs(HostRuntime& runtime) {
  stop_program(*runtime.backend_slot);
  stop_program(*runtime.worker_slot);
}

void discard_host_runtime(HostRuntime& runtime) {
  set_stop_flag(*runtime.stop);
  close_pool_queue(runtime.pool);
}

void stop_host_runtime(std::shared_ptr<HostRuntime> runtime) {
  if (!runtime) return;
  set_stop_flag(*runtime->stop);
  close_pool_queue(runtime->pool);
  stop_host_programs(*runtime);
  const std::string name = "drain-" + runtime->name();
  // The thread holds the runtime until its pool is idle or 10 s passed; a thread that can't
  // be made lets it go at once.
  auto thread = platform::spawn_thread(name, [runtime]() mutable {
    (void)wait_pool_idle(runtime->pool, 10s);
    runtime.reset();
  });
  if (thread) thread->detach();
}

}  // namespace qv
