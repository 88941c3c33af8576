#include "qvserver/src/console/console_calls.hpp"

#include <vector>

#include "qvserver/src/console/console_sign_in.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/node/node_status.hpp"

namespace qv {

namespace {

// The internal /api/ request of a page call: the page's headers, the JSON of `data` as a
// POST's body.
Request internal_request(const Request& page, std::string method, std::string api_path, const Json& data) {
  Request out;
  out.method = std::move(method);
  out.path = "/api/" + api_path;
  out.headers = page.headers;
  if (out.method == "POST") out.body = json_dump(data);
  out.http11 = page.http11;
  return out;
}

// The path's pieces after its leading /api/ (repeated prefixes too), split at every '/'.
std::vector<std::string_view> api_pieces(std::string_view path) {
  while (path.starts_with("/api/")) path.remove_prefix(5);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = path.find('/');
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

Response logout(ConsoleState& state, const RequestContext& context, const ConsoleCaller& caller) {
  state.end_session(caller.token);
  console_event(*state.log, "admin.logout", LogLevel::info, caller.name, context.client_ip, "console", "logged out");
  return add_header_owned(console_json_answer(200, Json{{"ok", true}}), "Set-Cookie",
                          cleared_session_cookie(state.plain));
}

}  // namespace

Response console_execute(ConsoleState& state, std::string_view function, const Json& data, const Request& request,
                         const RequestContext& context) {
  const auto session = request_session(state, request);
  if (function == "login") return console_login(state, internal_request(request, "POST", "login", data).body, context);
  if (function == "setup") return console_setup(state, internal_request(request, "POST", "setup", data), context);
  if (function == "whoami") return console_whoami(state, session);
  if (!origin_allowed(request, state.plain)) return console_error_answer(403, "refused: cross-origin request");
  if (!session) return console_error_answer(401, "your sign-in has ended; sign in again");
  const auto csrf = data.is_object() ? data.find("csrf") : Json::const_iterator{};
  if (!data.is_object() || csrf == data.end() || !csrf->is_string() ||
      !same_secret(csrf->get_ref<const std::string&>(), session->csrf)) {
    console_event(*state.log, "admin.refused", LogLevel::warn, session->name, context.client_ip, function,
                  "missing or wrong CSRF token");
    return console_error_answer(403, "refused: missing or wrong CSRF token");
  }
  const ConsoleCaller caller{session->token, session->name, session->csrf};
  if (function == "logout") return console_api(state, internal_request(request, "POST", "logout", data), context, caller);
  return console_error_answer(404, "no function '" + std::string(function) + "'");
}

Response console_api(ConsoleState& state, const Request& request, const RequestContext& context,
                     const ConsoleCaller& caller) {
  const auto pieces = api_pieces(request.path);
  if (pieces.size() == 1) {
    if (request.method == "GET" && pieces[0] == "session")
      return console_json_answer(200, Json{{"csrf", caller.csrf}, {"name", caller.name}});
    if (request.method == "POST" && pieces[0] == "logout") return logout(state, context, caller);
  }
  return console_error_answer(404, "no such API call");
}

Response console_health(Node* node) {
  const auto status = node ? host_status_list(*node) : std::nullopt;
  if (!status) return console_json_answer(503, Json{{"status", "stopped"}});
  std::uint64_t running = 0, stopped = 0, failed = 0;
  if (const auto hosts = status->find("hosts"); hosts != status->end() && hosts->is_array()) {
    for (const auto& host : *hosts) {
      const auto state = host.value("state", std::string());
      if (state == "running") ++running;
      else if (state == "stopped") ++stopped;
      else if (state == "failed") ++failed;
    }
  }
  const auto rejected_list = status->find("rejected");
  const std::uint64_t rejected =
      rejected_list != status->end() && rejected_list->is_array() ? rejected_list->size() : 0;
  const bool ok = failed == 0 && rejected == 0;
  Json answer = {{"hosts", {{"failed", failed}, {"rejected", rejected}, {"running", running}, {"stopped", stopped}}},
                 {"node", status->value("node_name", std::string())},
                 {"node_id", status->value("node_id", std::string())},
                 {"status", ok ? "ok" : "degraded"},
                 {"uptime_seconds", status->value("uptime_seconds", std::uint64_t{0})}};
  return console_json_answer(ok ? 200 : 503, answer);
}

}  // namespace qv
