/*
 * Builds one server from environment variables and runs it until a stop is asked for. When HTTPS
 * is wanted, one certificate source is chosen in a fixed order: ACME domains, then a self-signed
 * certificate, then certificate files. ACME does no work while the settings are read: the
 * configuration only gets a callable, which is run later with the challenges, the log and the stop
 * flag. Errors are wrapped with the variable they came from where it is known.
 */
#include "src/bin/site/single_site.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "qvserver/src/acme/site_certificate.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/service/environment.hpp"
#include "qvserver/src/service/stop_request.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include "src/bin/site/common.hpp"
#include "src/bin/site/model_api.hpp"

namespace qv::site {
namespace {

// The folder served when SITE_ROOT's value isn't valid UTF-8.
constexpr std::string_view kFallbackRoot = "site";

// Only the exact text "1" switches on; "true", "yes" and an unset variable all leave it off.
bool switch_on(const char* name) {
  auto value = env_var(name);
  return value && *value == "1";
}

Result<void> write_self_signed_pem(const std::string& pem) {
  const std::filesystem::path file = "self-signed.pem";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(pem.data(), static_cast<std::streamsize>(pem.size()));
  // Closed before the last test, since buffered bytes may be written only now and a full disk
  // would show up here.
  if (out) out.close();
  if (!out) {
    const int err = errno;
    // A stream can fail without setting errno; EIO then stands in, so that the message never says
    // "Success".
    return fail(file.string() + ": " + std::strerror(err != 0 ? err : EIO));
  }
  return {};
}

}  // namespace

Result<SiteEnv> read_site_env() {
  SiteEnv env;
  auto http = parse_address_list(env_or("SITE_HTTP", "127.0.0.1:8080"));
  if (!http) return fail(std::move(http.error()).wrap("SITE_HTTP"));
  auto workers = parse_whole_number(env_or("SITE_WORKERS", "64"));
  if (!workers) return fail(std::move(workers.error()).wrap("SITE_WORKERS"));

  env.config = default_server_config();
  env.config.http = std::move(*http);
  env.config.workers = *workers;
  env.config.hsts = switch_on("SITE_HSTS");

  auto https_text = env_var("SITE_HTTPS");
  // Without SITE_HTTPS the site is plain HTTP, and none of the certificate variables below is
  // looked at.
  if (!https_text) return env;
  auto https = parse_address_list(*https_text);
  if (!https) return fail(std::move(https.error()).wrap("SITE_HTTPS"));
  env.config.https = std::move(*https);

  if (auto domains = env_var("SITE_ACME_DOMAINS")) {
    AcmeConfig acme;
    acme.domains = split_list(*domains);
    // A directory given by name wins over SITE_ACME_STAGING, which only chooses between the two
    // built-in ones.
    if (auto directory = env_var("SITE_ACME_DIRECTORY"))
      acme.directory = *directory;
    else
      acme.directory = switch_on("SITE_ACME_STAGING") ? kAcmeStagingDirectory : kAcmeProductionDirectory;
    acme.state_folder = env_or("SITE_ACME_STATE", "acme");
    if (auto email = env_var("SITE_ACME_EMAIL")) acme.email = *email;
    if (auto ca = env_var("SITE_ACME_CA")) acme.ca_file = *ca;
    auto secs = parse_whole_number(env_or("SITE_ACME_CHECK_SECS", "43200"));
    if (!secs) return fail(std::move(secs.error()).wrap("SITE_ACME_CHECK_SECS"));
    // The count of seconds is signed, so the number is capped at 2^62 before the cast:
    // 18446744073709551615 would otherwise become -1 in a 64-bit count.
    acme.check_interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(*secs, std::uint64_t{1} << 62)));
    acme.force_renewal = switch_on("SITE_ACME_FORCE_RENEW");
    // Takes copies of the domains and the settings, so it has to come before `acme` is moved into
    // env on the next line.
    env.config.tls = TlsAcme{acme.domains, site_acme_start(acme)};
    env.acme = std::move(acme);
    return env;
  }
  if (switch_on("SITE_SELF_SIGNED")) {
    auto made = self_signed_certificate({"localhost", "127.0.0.1"});
    if (!made) return fail(std::move(made.error()));
    if (auto written = write_self_signed_pem(made->cert_pem); !written) return fail(std::move(written.error()));
    std::fputs("using a throw-away self-signed certificate (written to self-signed.pem) - testing only\n", stderr);
    env.config.tls = TlsReady{made->config};
    return env;
  }
  auto cert = env_var("SITE_CERT");
  // Reached only when neither ACME nor the self-signed switch applied. SITE_CERT decides: once it
  // is set SITE_KEY is required, while SITE_KEY alone ends in the message at the bottom.
  if (cert) {
    auto key = env_var("SITE_KEY");
    if (!key) return fail(std::move(key.error()).wrap("SITE_KEY"));
    // A file that can't be read is named by its variable, before anything listens.
    auto unreadable = [](const std::string& file, const char* what, const char* variable) -> std::optional<Error> {
      // The file is opened only as a test and closed again at once; the contents are read by
      // load_certificate_files below.
      if (std::ifstream(file, std::ios::binary)) return std::nullopt;
      const int err = errno;
      return Error(std::strerror(err != 0 ? err : EACCES))
          .wrap(std::string(what) + " " + file + " (" + variable + ") can't be read");
    };
    if (auto e = unreadable(*cert, "certificate file", "SITE_CERT")) return fail(std::move(*e));
    if (auto e = unreadable(*key, "key file", "SITE_KEY")) return fail(std::move(*e));
    // Loaded here too, so that a key of another certificate (or a file that isn't PEM) is named
    // with both files and their variables.
    auto loaded = load_certificate_files(*cert, *key);
    if (!loaded)
      return fail(std::move(loaded.error())
                      .wrap("loading the certificate from " + *cert + " (SITE_CERT) and its key from " + *key +
                            " (SITE_KEY)"));
    env.config.tls = TlsReady{std::move(*loaded)};
    return env;
  }
  return fail("SITE_HTTPS needs SITE_ACME_DOMAINS, or SITE_CERT and SITE_KEY, or SITE_SELF_SIGNED=1");
}

AcmeStart site_acme_start(AcmeConfig config) {
  // The callable owns its settings, so it can run long after read_site_env has returned. Any error
  // it gives means no resolver is handed back.
  return [config = std::move(config)](std::shared_ptr<AcmeChallenges> challenges, std::shared_ptr<EventLog> log,
                                      std::shared_ptr<StopFlag> stop) -> Result<std::shared_ptr<CertResolver>> {
    const AcmeConfig narrowed = acme_config_for_directory(config);
    // Has to come before the renewal thread is started, because `challenges` and `log` are used by
    // reference here and moved away there.
    auto key = use_saved_certificate(narrowed, *challenges, *log);
    if (!key) return fail(std::move(key.error()));
    auto store = new_cert_resolver(std::move(*key));
    // The thread and the caller get the same store, which is why `store` is copied into this call
    // and not moved.
    if (auto r = start_renewal_thread(narrowed, std::move(challenges), store, std::move(log), std::move(stop)); !r)
      return fail(std::move(r.error()));
    return store;
  };
}

namespace {

// An address that couldn't be bound is named with the variable it came from.
Error named_with_its_variable(Error error) {
  const auto name = [](std::string& text) {
    if (text.starts_with("binding https://"))
      text += " (SITE_HTTPS)";
    else if (text.starts_with("binding http://"))
      text += " (SITE_HTTP)";
  };
  name(error.message);
  for (auto& cause : error.causes) name(cause);
  return error;
}

}  // namespace

std::expected<void, SiteStartFailure> run_single_site() {
  auto failed = [](Error error, std::string advice = {}) {
    return std::unexpected(SiteStartFailure{std::move(error), std::move(advice)});
  };
  auto env = read_site_env();
  if (!env) return failed(std::move(env.error()));
  const std::string root = env_or("SITE_ROOT", kFallbackRoot);
  auto files = new_static_files(root);
  if (!files) return failed(std::move(files.error()).wrap("site folder " + root + " (SITE_ROOT)"));
  auto model = model_api_from_env();
  // The advice is looked up only after the model has failed, and stays empty when there is none to
  // give.
  if (!model) return failed(std::move(model.error()), missing_model_advice(model_folder_from_env()).value_or(""));
  auto origins = allowed_origins();
  std::fputs(("serving " + root + "\n").c_str(), stderr);
  install_stop_signal();

  // Settled while env still holds the configuration: it is moved into the server two lines on.
  // File trouble and the server then report to the same log.
  if (!env->config.log) env->config.log = std::make_shared<ConsoleLog>();
  report_file_trouble_to(env->config.log);
  Server server(std::move(env->config), std::make_shared<SiteHandler>(*files, std::move(origins), *model));
  if (auto started = start_server(server); !started) return failed(named_with_its_variable(std::move(started.error())));
  // Blocks here for the life of the site; `server` is a local, so it must be stopped before this
  // function returns.
  wait_for_stop();
  std::fputs("stopping...\n", stderr);
  std::fflush(stderr);
  (void)stop_server(server);
  return {};
}

}  // namespace qv::site
