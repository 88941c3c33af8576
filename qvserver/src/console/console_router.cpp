/*
 * Decides for each request which part of the console answers it: sign-in and setup, the page's
 * resources and function calls under /qv, the health answer, the fixed assets or the /api/ table.
 * Each road makes its own checks before it passes a request on, and the /api/ road and the page
 * road both end in the same call table. Resources come from two tables built once and kept for the
 * life of the program. The handle method puts the protective headers on the response, whichever
 * road made it.
 */
#include "qvserver/src/console/console_router.hpp"

#include "qvserver/src/console/console_calls.hpp"
#include "qvserver/src/console/console_sign_in.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/webassets/web_assets.hpp"

#include <array>

namespace qv {

namespace {

// Anything not listed is blocked by the first rule. Scripts and styles load only from the
// console's own address, so inline script in a panel's markup wouldn't run; a panel's code has to
// come as its separate _code resource.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool get_or_head(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// 1 to 128 ASCII letters, digits, '.', '_' or '-': a resource key or a function name.
bool is_resource_name(std::string_view text) {
  // Names like sites.list and node_log_pnl pass. Callers test this before the text is looked up or
  // repeated in an error message.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Response resource_answer(const ConsoleResource& resource) {
  return build_response(200, resource.content_type, std::string(resource.body));
}

Response panel_request(ConsoleState& state, const Request& request, std::string_view key) {
  if (!get_or_head(request))
    return set_header(console_error_answer(405, "a resource is read with GET"), "Allow", "GET, HEAD");
  if (!is_resource_name(key)) return console_error_answer(400, "not a resource key");
  const ConsoleResource* panel = find_console_panel(key);
  // Panels marked as always available are served before the session is looked at, because the
  // sign-in page itself is made of them.
  if (panel && panel->always) return resource_answer(*panel);
  const auto session = request_session(state, request);
  // Comes before the answer about an unknown key, so someone not signed in gets 401 whether or not
  // the key exists.
  if (!session) return console_error_answer(401, "sign in first");
  if (!session->store_error.empty()) return console_error_answer(500, session->store_error);
  if (panel) return resource_answer(*panel);
  return console_error_answer(404, "no resource '" + std::string(key) + "'");
}

Response call_request(ConsoleState& state, const Request& request, const RequestContext& context,
                      std::string_view function) {
  if (request.method != "POST")
    return set_header(console_error_answer(405, "a function is run with POST"), "Allow", "POST");
  if (!is_resource_name(function)) return console_error_answer(400, "not a function name");
  // Parses without exceptions; a broken body shows up as a discarded value and gets a 400.
  const Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return console_error_answer(400, "the body is not valid JSON");
  const auto named = body.is_object() ? body.find("function") : body.end();
  // The conditions run in this order for a reason: the iterator is only used once the body is
  // known to be an object and the member to be a string. A body naming sites.add under the address
  // of sites.list is refused.
  if (!body.is_object() || named == body.end() || !named->is_string() ||
      named->get_ref<const std::string&>() != function)
    return console_error_answer(400, "the body must name the same \"function\" as the address");
  const auto data = body.find("data");
  // Absent data becomes a JSON null, and console_execute makes its own checks on the shape.
  return console_execute(state, function, data == body.end() ? Json(nullptr) : *data, request, context);
}

Response page_model_request(ConsoleState& state, const Request& request, const RequestContext& context) {
  const std::string_view query = request.query ? std::string_view(*request.query) : std::string_view();
  constexpr std::string_view kResource = "/resource/";
  constexpr std::string_view kExecute = "/execute/";
  // Both size tests let the bare prefix through. The empty key or function name that results is
  // then refused with 400 by is_resource_name.
  if (query.size() > kResource.size() - 1 && query.starts_with(kResource))
    return panel_request(state, request, query.substr(kResource.size()));
  if (query.size() >= kExecute.size() && query.starts_with(kExecute))
    return call_request(state, request, context, query.substr(kExecute.size()));
  return console_error_answer(400, "expected ?/resource/<key> or ?/execute/<function>");
}

// The checks of the /api/ road, then the call table.
Response api_request(ConsoleState& state, const Request& request, const RequestContext& context) {
  const auto token = session_cookie_value(request);
  if (!token) return console_error_answer(401, "log in first");
  const auto session = state.find_session(*token);
  if (!session) return console_error_answer(401, "your session has ended; log in again");
  if (!session->store_error.empty()) return console_error_answer(500, session->store_error);
  // Reading calls are exempt because the GET entries of the call table change nothing. A new entry
  // that changes something must be a POST, or it would skip both checks here.
  if (!get_or_head(request)) {
    // The secret is expected in a header of its own, which a plain form on another site can't set.
    const auto csrf = header_value(request, "x-csrf-token");
    if (!csrf || !same_secret(*csrf, session->csrf)) {
      console_event(*state.log, "admin.refused", LogLevel::warn, session->name, context.client_ip, request.path,
                    "missing or wrong CSRF token");
      return console_error_answer(403, "refused: missing or wrong CSRF token");
    }
    if (!origin_allowed(request, state.plain)) {
      console_event(*state.log, "admin.refused", LogLevel::warn, session->name, context.client_ip, request.path,
                    "cross-origin request");
      return console_error_answer(403, "refused: cross-origin request");
    }
  }
  return console_api(state, request, context, ConsoleCaller{session->token, session->name, session->csrf});
}

}  // namespace

namespace {

ConsoleResource built_in(std::size_t index, bool always = false) {
  const WebAsset& file = web_asset(index);
  return ConsoleResource{file.bytes, file.content_type, always};
}

struct NamedResource {
  std::string_view name;
  ConsoleResource resource;
};

// A panel's markup (its key) and its script (the key with "_code").
#define QV_CONSOLE_PANEL(key, always)                                                \
  NamedResource{key, built_in(web_asset_index("console/" key ".html"), always)},     \
      NamedResource{key "_code", built_in(web_asset_index("console/" key "_code.js"), always)}

// Built on the first call and never changed, so pointers into it stay valid. A new asset also
// needs the array's size raised here and in the static table.
const std::array<NamedResource, 6>& console_assets() {
  static const std::array<NamedResource, 6> table = {
      NamedResource{"/", built_in(web_asset_index("console/index.html"))},
      NamedResource{"/start.js", built_in(web_asset_index("console/start.js"))},
      NamedResource{"/shell.css", built_in(web_asset_index("shared/shell.css"))},
      NamedResource{"/console.css", built_in(web_asset_index("console/console.css"))},
      NamedResource{"/quarvel.js", built_in(web_asset_index("shared/quarvel.js"))},
      NamedResource{"/qv-password.js", built_in(web_asset_index("shared/qv-password.js"))},
  };
  return table;
}

// Seven panels with two rows each make the 14 rows. The three marked true, the frame, sign-in and
// setup, are readable without a session.
const std::array<NamedResource, 14>& console_panels() {
  static const std::array<NamedResource, 14> table = {
      QV_CONSOLE_PANEL("node_master_pnl", true),   QV_CONSOLE_PANEL("node_signin_pnl", true),
      QV_CONSOLE_PANEL("node_setup_pnl", true),    QV_CONSOLE_PANEL("node_sites_pnl", false),
      QV_CONSOLE_PANEL("node_accounts_pnl", false), QV_CONSOLE_PANEL("node_log_pnl", false),
      QV_CONSOLE_PANEL("node_audit_pnl", false),
  };
  return table;
}

#undef QV_CONSOLE_PANEL

template <std::size_t N>
const ConsoleResource* find_named(const std::array<NamedResource, N>& table, std::string_view name) {
  // Compares exact names row by row, which is enough for tables this small. The pointer returned
  // leads into the table, so the table has to be one that outlives the call.
  for (const auto& row : table)
    if (row.name == name) return &row.resource;
  return nullptr;
}

}  // namespace

// The page and its five assets by path, the panels by key: files under qvserver/assets.
const ConsoleResource* find_console_asset(std::string_view path) { return find_named(console_assets(), path); }
const ConsoleResource* find_console_panel(std::string_view key) { return find_named(console_panels(), key); }

Response console_not_found() {
  return build_response(404, "text/plain; charset=utf-8", "404 " + std::string(reason_phrase(404)));
}

// Adds no-store so that answers with names, secrets or log lines aren't kept in a cache. Framing
// is refused both here and in the policy, which covers browsers that know only one of the two.
Response with_console_headers(Response response) {
  response = set_header(std::move(response), "Cache-Control", "no-store");
  response = set_header(std::move(response), "Content-Security-Policy", kPolicy);
  response = set_header(std::move(response), "X-Frame-Options", "DENY");
  response = set_header(std::move(response), "X-Content-Type-Options", "nosniff");
  return set_header(std::move(response), "Referrer-Policy", "no-referrer");
}

// The order matters: login and setup must come before the general /api/ test, which would ask for
// a session that can't exist yet. A GET of /api/login isn't caught there and goes through
// api_request like any other call.
Response console_route(ConsoleState& state, const Request& request, const RequestContext& context) {
  const std::string& path = request.path;
  if (path == "/api/login" && request.method == "POST") return console_login(state, request.body, context);
  if (path == "/api/setup" && request.method == "POST") return console_setup(state, request, context);
  if (path == "/api/setup" && request.method == "GET") return console_setup_question(state);
  if (path == "/qv") return page_model_request(state, request, context);
  if (path == "/health" && get_or_head(request)) return console_health(state.node);
  // An asset's path asked for with another method isn't answered here and falls through to the
  // 404.
  if (const ConsoleResource* asset = find_console_asset(path); asset && get_or_head(request))
    return resource_answer(*asset);
  if (path.starts_with("/api/")) return api_request(state, request, context);
  return console_not_found();
}

Response ConsoleRouter::handle(const Request& request, const RequestContext& context) {
  // The one place where the headers are added, so a new road inside console_route gets them
  // without doing anything itself.
  return with_console_headers(console_route(*state_, request, context));
}

}  // namespace qv
