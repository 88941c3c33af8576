#include "qvserver/src/node/host_runtime.hpp"

#include <utility>

#include "platform/thread.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/node/front.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/pipeline/static_route.hpp"
#include "qvserver/src/tls/der_walk.hpp"
#include "qvserver/src/tls/tls_config.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

// A part of the host's settings that this build can't serve yet: the host doesn't start, so it
// is never served without it.
Error not_built(std::string_view what, std::string_view comes_with) {
  return Error(std::string(what) + " need " + std::string(comes_with) + ", which is not part of this build yet");
}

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

// Raises a host's stop flag when its start fails after the certificate step, so that the
// certificate check thread it started ends.
struct StopUnlessStarted {
  explicit StopUnlessStarted(std::shared_ptr<StopFlag> flag) : stop(std::move(flag)) {}
  std::shared_ptr<StopFlag> stop;
  bool started = false;
  StopUnlessStarted(const StopUnlessStarted&) = delete;
  StopUnlessStarted& operator=(const StopUnlessStarted&) = delete;
  ~StopUnlessStarted() {
    if (!started) stop->set();
  }
};

}  // namespace

Result<std::shared_ptr<RouteHandler>> static_host_handler(const HostSettings& settings) {
  auto files = static_files_for_host(settings.root, settings.default_document, settings.landings);
  if (!files)
    return fail(std::move(files.error()).wrap("host " + settings.name + ": root " + settings.root.string()));
  return std::make_shared<StaticFilesRoute>(std::move(*files));
}

ConnectionLimits host_connection_limits(const HostSettings& settings) {
  return ConnectionLimits{settings.connections, 100, 15s, settings.limits};
}

Result<std::shared_ptr<HostRuntime>> start_host(const Node& node, const HostSettings& settings,
                                                const NodeFront& front, const AcmeSettings& acme,
                                                std::shared_ptr<HostMetrics> metrics) {
  // 1. The base handler.
  auto handler = node.host_handler_factory ? node.host_handler_factory(settings) : static_host_handler(settings);
  if (!handler) return fail(std::move(handler.error()));
  // 2.-4. Proxy routes, the worker link and page calls.
  if (!settings.proxy_routes.empty()) return fail(not_built("proxy routes", "the reverse proxy"));
  if (settings.worker) return fail(not_built("worker programs", "the worker link"));
  if (!settings.page_paths.empty()) return fail(not_built("page-call paths", "page calls"));
  // 6. The site administration answers under /qv-admin once it is wired; until then the base
  // handler answers there too.

  // 7. The stop flag.
  auto stop = std::make_shared<StopFlag>();

  // 8. The certificate.
  RuntimeCertificate certificate;
  SharedTlsConfig tls;
  if (!settings.https.empty()) {
    auto made = host_certificate(settings, front, acme, stop);
    if (!made) {
      stop->set();  // a check thread that did start ends
      return fail(std::move(made.error()).wrap("certificate"));
    }
    tls = std::move(made->first);
    certificate = std::move(made->second);
  }
  StopUnlessStarted stop_unless_started{stop};
  const auto* acme_certificate = std::get_if<AcmeRuntimeCertificate>(&certificate);

  // 9.-10. The middlewares.
  Pipeline pipeline;
  pipeline.middlewares.push_back(std::make_shared<SecurityHeaders>(settings.headers, true, settings.hsts));
  if (!settings.cache.empty()) pipeline.middlewares.push_back(std::make_shared<CacheRules>(settings.cache));
  if (!settings.https.empty() && settings.redirect_http && acme_certificate != nullptr)
    pipeline.middlewares.push_back(
        domain_https_redirect(settings.https.front().port, acme_certificate->certificates->store));
  else if (!settings.https.empty() && settings.redirect_http)
    pipeline.middlewares.push_back(std::make_shared<HttpsRedirect>(settings.https.front().port));
  if (!settings.access.empty()) pipeline.middlewares.push_back(std::make_shared<AccessRules>(settings.access));
  if (settings.requests_per_minute)
    pipeline.middlewares.push_back(std::make_shared<RateLimit>(*settings.requests_per_minute));
  if (node.middleware_factory)
    for (auto& m : node.middleware_factory(settings)) pipeline.middlewares.push_back(std::move(m));
  pipeline.handler = std::move(*handler);

  // 11. The host's own pool and client counts.
  auto pool = new_thread_pool(settings.workers, settings.queue);
  if (!pool) return fail(std::move(pool.error()));

  // 12. The runtime.
  auto runtime = std::make_shared<HostRuntime>();
  runtime->settings = settings;
  runtime->certificate = std::move(certificate);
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
  stop_unless_started.started = true;
  return runtime;
}

void log_host_started(EventLog& log, const HostRuntime& runtime) {
  const auto& s = runtime.settings;
  const bool https = runtime.tls != nullptr;
  std::string domains;
  Json list = Json::array();
  for (const auto& d : s.domains) {
    if (!domains.empty()) domains += ", ";
    domains += d;
    list.push_back(d);
  }
  log_node_event(log, LogLevel::info, "host.started",
                 "serving " + domains + " (http" + (https ? " + https" : "") + ", " + std::to_string(s.workers) +
                     " workers)",
                 s.name, {{"domains", std::move(list)}, {"https", https}});
}

void stop_host_programs(HostRuntime& /*runtime*/) {
  // No host of this build supervises a program: hosts that name one don't start.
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
