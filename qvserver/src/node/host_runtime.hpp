// One started host of a node: its pipeline, limits, own thread pool, per-client counts,
// counters, stop flag, worker link and the slots of the programs it supervises, built
// completely by `start_host` before any listener can reach it, and ended by
// `stop_host_runtime` with a drain on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/acme/host_certificates.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/conn/serve.hpp"
#include "qvserver/src/conn/shared_state.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/stop_flag.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"
#include "qvserver/src/pool/thread_pool.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace qv {

class Node;
struct NodeFront;
struct AcmeSettings;
class ServerTlsConfig;
class PgPool;

// A certificate's validity, seconds since 1970-01-01 UTC.
struct CertificateDates {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// A certificate a host start made once: from files, or self-signed for the host's domains. The
// dates are those of the first PEM item when it is a certificate, else absent.
struct LocalCertificate {
  std::string kind;  // "files" or "self-signed"
  std::optional<CertificateDates> dates;
};

// ACME certificates, one per group of the host's names, managed and renewed while the host
// runs; `renewing` is up while a renewal an administrator asked for runs.
struct AcmeRuntimeCertificate {
  std::shared_ptr<AcmeCertificates> certificates;
  std::shared_ptr<std::atomic<bool>> renewing = std::make_shared<std::atomic<bool>>(false);
};

// How a running host's HTTPS certificate was made; none for a host without HTTPS addresses.
using RuntimeCertificate = std::variant<std::monostate, LocalCertificate, AcmeRuntimeCertificate>;

// Starts the supervision of one program (`start_supervisor` unless a test gives another).
using ProgramStarter = std::function<Result<Supervisor>(std::string name, ProgramSpec program,
                                                        std::filesystem::path logs_folder,
                                                        std::shared_ptr<EventLog> log, std::string kind,
                                                        std::shared_ptr<ProcessHooks> hooks)>;

// Shared by the node's host table, every listener it is installed on, every connection job and
// its drain thread; never changed after start except through its shared parts and its
// `listen_error`.
struct HostRuntime {
  HostRuntime() = default;
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;
  // Raises the stop flag and closes the pool's queue, so that a runtime dropped without ever
  // being installed leaves nothing running for a host nobody serves.
  ~HostRuntime();

  HostSettings settings;
  RuntimeCertificate certificate;
  Pipeline pipeline;
  std::filesystem::path logs_folder;
  ConnectionLimits limits;
  ThreadPool pool;
  std::shared_ptr<ClientCounts> clients;
  std::shared_ptr<HostMetrics> metrics;
  std::shared_ptr<StopFlag> stop;
  std::shared_ptr<EventLog> log;  // the node's log
  std::shared_ptr<const ServerTlsConfig> tls;  // exactly when the host has an HTTPS address
  std::chrono::system_clock::time_point started;
  std::optional<WorkerHandle> worker;  // when the host's entry names a worker
  const std::shared_ptr<ProgramSlot> backend_slot = std::make_shared<ProgramSlot>();
  const std::shared_ptr<ProgramSlot> worker_slot = std::make_shared<ProgramSlot>();
  ProgramStarter start_program;  // the node's, taken at start
  std::shared_ptr<platform::ProgramJobs> jobs;  // the node's, taken at start; none: no jobs
  // What the request loop of every connection of this host runs with: the limits, the node's
  // log, this runtime's stop flag, the host's name and counters.
  ServeContext serve;
  // The first of its addresses that couldn't be bound, as "listen.failed" logged it; empty while
  // every address serves. Read and written under the node's running lock only.
  std::string listen_error;
  // The pool of the host's page calls, for its status: until its database passed its check they
  // answer 503. None without page calls or without a database.
  std::shared_ptr<const PgPool> calls_database;

  [[nodiscard]] const std::string& name() const { return settings.name; }
};

// Makes a host's base route handler from its settings.
using HostHandlerFactory = std::function<Result<std::shared_ptr<RouteHandler>>(const HostSettings&)>;
// The extra middlewares of a host, appended after the standard ones.
using MiddlewareFactory = std::function<std::vector<std::shared_ptr<Middleware>>(const HostSettings&)>;

// The default host handler: the host's static files; "host {name}: root {root}" over the
// system's error when the root folder can't be used.
Result<std::shared_ptr<RouteHandler>> static_host_handler(const HostSettings& settings);

// The host's limits as the request loop applies them.
ConnectionLimits host_connection_limits(const HostSettings& settings);

// Builds the runtime of one host. A part that can't be set up (its certificate) fails the start
// with an error that names it. Starts no program.
Result<std::shared_ptr<HostRuntime>> start_host(const Node& node, const HostSettings& settings,
                                                const NodeFront& front, const AcmeSettings& acme,
                                                std::shared_ptr<HostMetrics> metrics);

// The schemes a host's listeners serve it on.
struct ServedSchemes {
  bool http = true;
  bool https = true;
};

// "host.started": "serving {domains} ({schemes}, {workers} workers)", the schemes of `served`
// ("http", "https" or "http + https"; https only with a certificate), so that an address that
// couldn't be bound isn't announced.
void log_host_started(EventLog& log, const HostRuntime& runtime, ServedSchemes served = {});

// Starts the supervision of the host's worker (attached to its worker link) and of its back-end
// program; one that can't be supervised is logged ("worker.exited", "process.exited") and the
// host runs without it. Called once the runtime is installed.
void supervise_host_programs(HostRuntime& runtime);

// Stops the back-end program, then the worker; each has ended when this returns.
void stop_host_programs(HostRuntime& runtime);

// For a runtime that was never installed (its node stopped meanwhile, or none of its addresses
// could be bound): raises its stop flag and closes its pool's queue, so that nothing of it runs
// on for a host nobody serves with it.
void discard_host_runtime(HostRuntime& runtime);

// For a runtime already off the host table and the listeners: raises its stop flag, closes its
// pool's queue, and lets a "drain-{name}" thread hold it until its pool is idle or 10 s passed.
void stop_host_runtime(std::shared_ptr<HostRuntime> runtime);

}  // namespace qv
