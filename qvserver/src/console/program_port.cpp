#include "qvserver/src/console/program_port.hpp"

#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/console/console_calls.hpp"
#include "qvserver/src/console/console_router.hpp"
#include "qvserver/src/console/console_server.hpp"
#include "qvserver/src/console/console_sign_in.hpp"
#include "qvserver/src/lib/client_address.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/store/api_token.hpp"

namespace qv {

namespace {

Response bearer_refusal(std::string_view text) {
  return set_header(console_error_answer(401, text), "WWW-Authenticate", "Bearer");
}

Response port_answer(ConsoleState& state, const Request& request, const RequestContext& context) {
  // 1.-3. Pages, the health answer, and paths outside /api/.
  if (header_value(request, "origin"))
    return console_error_answer(403, "this address is for programs; a page can't call it");
  if (request.path == "/health" && (request.method == "GET" || request.method == "HEAD"))
    return console_health(state.node);
  if (!request.path.starts_with("/api/")) return console_not_found();
  // 4. The address table, an IPv4-mapped address folded to IPv4.
  const platform::IpAddress client = fold_client_address(context.client_ip);
  if (const auto wait = state.address_throttle.address_wait(client); wait.blocked)
    return too_many("refused tokens", wait.seconds_left);
  // 5. The bearer token of the first Authorization header.
  const auto authorization = header_value(request, "authorization");
  const auto token = authorization ? bearer_token(*authorization) : std::nullopt;
  if (!token) return bearer_refusal("send a token: Authorization: Bearer <token>");
  // 6.-8. The store and the lookup, which records the minute of this use.
  if (!state.node || !state.node->store) return console_error_answer(503, "the node's own store is unavailable");
  const std::string minute = format_utc_time(std::chrono::system_clock::now()).timestamp.substr(0, 16);
  const auto found = check_api_token(*state.node->store, api_token_hash(*token), minute);
  if (!found) return console_error_answer(500, found.error().one_line());
  // 9. An unknown token counts against the address, in one step with the wait, so that tokens
  // tried at once are refused past the limit as tokens tried one after another are. Nothing is
  // held before the lookup: good tokens called at once are never refused for each other.
  if (!*found) {
    const FailureKey key = FailureKey::address(client);
    if (const auto wait = state.address_throttle.note_failure_unless_refused(key); wait.blocked)
      return too_many("refused tokens", wait.seconds_left);
    console_event(*state.log, "api.refused", LogLevel::warn, "?", client, request.path, "unknown token");
    return bearer_refusal("that token isn't one of this server's");
  }
  // 10.-11. A good token: the calls meant for a person are refused, the others run.
  state.address_throttle.forget_address(client);
  if (person_only_path(request.path)) return console_error_answer(404, kPersonOnly);
  RequestContext folded = context;
  folded.client_ip = client;
  return console_api(state, request, folded, ConsoleCaller{"", "token:" + **found, ""});
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || !authorization.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = trim_unicode_space(authorization.substr(kScheme.size()));
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool person_only_path(std::string_view path) {
  const auto pieces = api_pieces(path);
  const std::string_view first = pieces.front();
  return first == "login" || first == "setup" || first == "logout" || first == "tokens" || first == "session" ||
         pieces.back() == "enter";
}

Response program_port_handler(ConsoleState& state, const Request& request, const RequestContext& context) {
  Response answer = port_answer(state, request, context);
  answer = set_header(std::move(answer), "Cache-Control", "no-store");
  return set_header(std::move(answer), "X-Content-Type-Options", "nosniff");
}

Result<std::unique_ptr<Server>> start_program_port(Node& node, const ApiSettings& api, std::shared_ptr<EventLog> log,
                                                   const std::filesystem::path& log_folder,
                                                   std::shared_ptr<ConsoleSessions> sessions) {
  // 1.-2. The port's own store handle and accounts lock, and its log.
  auto store = import_console_accounts(api.folder / "accounts.json");
  if (!store) return fail(std::move(store.error()));
  auto port_log = std::make_shared<HostLog>("api", std::move(log));
  // 3.-4. The listener.
  auto listener = console_listener_config(api.listen, api.folder, api.plain, port_log);
  if (!listener) return fail(std::move(listener.error()));
  ServerConfig config = std::move(*listener);
  // 5. The port's state and the start.
  auto state = std::make_shared<ConsoleState>(ConsoleStateParts{std::move(*store), log_folder, {},
                                                                std::chrono::seconds(60), &node, port_log,
                                                                std::nullopt, api.plain, steady_clock_now(),
                                                                std::move(sessions)});
  auto server = std::make_unique<Server>(std::move(config), std::make_shared<ProgramPortRouter>(std::move(state)));
  if (auto started = start_server(*server); !started) return fail(std::move(started.error()));
  // 6.
  for (const auto& endpoint : bound_addresses(*server))
    log_node_event(*port_log, LogLevel::info, "api.started", "port for programs on " + scheme_text(endpoint));
  return server;
}

}  // namespace qv
