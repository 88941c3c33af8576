// Starting the console: the accounts import, the first-run setup code, the console's
// self-signed certificate in the admin folder, and its own listener (4 threads, 16 queued
// connections) with `console_router` over a new `ConsoleState`.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/error.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/console/console_state.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/tls/tls_config.hpp"

namespace qv {

class Node;

// console-cert.pem and console-key.pem in the admin folder, made (key first, owner-only) when
// either is missing, then loaded.
Result<SharedTlsConfig> console_certificate(const std::filesystem::path& admin_folder);

// The listener of the console and of the port for programs: plain HTTP, or HTTPS with the
// console's certificate; 4 pool threads, 16 queued connections, no middlewares, the log given.
Result<ServerConfig> console_listener_config(const std::vector<platform::SocketAddress>& listen,
                                             const std::filesystem::path& admin_folder, bool plain,
                                             std::shared_ptr<EventLog> log);

// The running console over the sign-in table given (a new one when none). The node must
// outlive it.
Result<std::unique_ptr<Server>> start_console(Node& node, const AdminSettings& admin, std::shared_ptr<EventLog> log,
                                              const std::filesystem::path& log_folder,
                                              std::shared_ptr<ConsoleSessions> sessions = {});

}  // namespace qv
