/*
 * Starts the administration console in a fixed order: the accounts are imported, the setup code is
 * decided, the listener settings are built, and the server starts last over a router and its
 * shared state. A failure in the accounts, the certificate or the start ends the whole attempt
 * with that error, while a setup-code file that can't be written doesn't. The listener, the state
 * and the start messages share one log object.
 */
#include "qvserver/src/console/console_server.hpp"

#include <unistd.h>

#include "platform/file_write.hpp"
#include "qvserver/src/console/console_router.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/store/password_hash.hpp"

namespace qv {

namespace fs = std::filesystem;

// Without a fault the same pair is loaded at every start, so a browser that accepted the
// certificate once meets the same one again. The check for existence doesn't throw: a file it
// can't examine counts as missing.
Result<SharedTlsConfig> console_certificate(const fs::path& admin_folder) {
  const fs::path cert_file = admin_folder / "console-cert.pem";
  const fs::path key_file = admin_folder / "console-key.pem";
  std::error_code ec;
  if (!fs::exists(cert_file, ec) || !fs::exists(key_file, ec)) {
    if (auto made = platform::create_private_folders(admin_folder); !made) return fail(made.error().message());
    auto certificate = self_signed_certificate(SelfSignedRequest{
        {"localhost", "127.0.0.1", "::1"}, "QvServer administration console", "19750101000000Z", "40960101000000Z"});
    if (!certificate) return fail(std::move(certificate.error()));
    // The key goes first, so a first run that stops between the two writes leaves no certificate
    // file, and the next start makes a complete new pair.
    if (auto written = platform::write_file_replacing(key_file, certificate->key_pem, 0600); !written)
      return fail(written.error().message());
    if (auto written = platform::write_file_replacing(cert_file, certificate->cert_pem, 0644); !written)
      return fail(written.error().message());
  }
  return load_certificate_files(cert_file, key_file);
}

Result<ServerConfig> console_listener_config(const std::vector<platform::SocketAddress>& listen,
                                             const fs::path& admin_folder, bool plain, std::shared_ptr<EventLog> log) {
  ServerConfig config = default_server_config();
  // The addresses go into exactly one of the two lists. In the plain case the admin folder is
  // never touched, so no certificate is made there.
  if (plain) {
    config.http = listen;
  } else {
    auto tls = console_certificate(admin_folder);
    if (!tls) return fail(std::move(tls.error()));
    config.https = listen;
    config.tls = TlsReady{std::move(*tls)};
  }
  config.workers = 4;
  config.queue = 16;
  config.middlewares.clear();
  config.log = std::move(log);
  return config;
}

Result<std::unique_ptr<Server>> start_console(Node& node, const AdminSettings& admin, std::shared_ptr<EventLog> log,
                                              const fs::path& log_folder,
                                              std::shared_ptr<ConsoleSessions> sessions) {
  // 1.-2. The store with its accounts lock, and the console's log.
  auto store = import_console_accounts(admin.folder / "accounts.json");
  if (!store) return fail(std::move(store.error()));
  auto console_log = std::make_shared<HostLog>("admin", std::move(log));
  // An unknown name is checked against the decoy, so make it now rather than at the first one.
  (void)decoy_password_hash();
  // 3.-5. The setup code while there is no administrator.
  const fs::path setup_file = admin.folder / "setup-code.txt";
  std::optional<std::string> setup_code;
  auto admins = list_node_admins(store->store);
  // With an administrator in the store, a code file left by an earlier start has no use and is
  // removed. A missing file is fine, as the result is ignored.
  if (admins && !admins->empty()) {
    (void)::unlink(setup_file.c_str());
  } else {
    // A new code is drawn at each such start and replaces the one in the file, so a code from an
    // earlier run no longer works.
    setup_code = new_setup_code();
    if (platform::create_private_folders(admin.folder))
      (void)platform::write_file_replacing(setup_file, *setup_code + "\n", 0600);
    log_node_event(*console_log, LogLevel::warn, "console.no_accounts",
                   "the console has no administrator yet: the first sign-in creates one, with the setup code shown "
                   "at start (also in admin/setup-code.txt)");
  }
  // 6.-7. The listener.
  auto listener = console_listener_config(admin.listen, admin.folder, admin.plain, console_log);
  if (!listener) return fail(std::move(listener.error()));
  ServerConfig config = std::move(*listener);
  // 8.-9. The state, the router and the start.
  auto state = std::make_shared<ConsoleState>(ConsoleStateParts{std::move(*store), log_folder, setup_file,
                                                                admin.session, &node, console_log, setup_code,
                                                                admin.plain, steady_clock_now(),
                                                                std::move(sessions)});
  // The setup code was copied into the state rather than moved, because it is printed below. That
  // happens only after the start succeeded, so a failed start shows no code.
  auto server = std::make_unique<Server>(std::move(config), std::make_shared<ConsoleRouter>(std::move(state)));
  if (auto started = start_server(*server); !started) return fail(std::move(started.error()));
  // 10.-11.
  if (setup_code)
    write_stderr_line("Setup code: " + *setup_code + "   (asked for once, when the first administrator signs in)");
  for (const auto& endpoint : bound_addresses(*server))
    log_node_event(*console_log, LogLevel::info, "console.started",
                   "administration console on " + scheme_text(endpoint));
  return server;
}

}  // namespace qv
