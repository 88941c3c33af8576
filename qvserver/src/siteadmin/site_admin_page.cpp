/*
 * Routes a request by its path and decides what needs a session. Paths outside the prefix go to
 * the wrapped handler; those under it go through `admin_route`, whose answer, refusals included,
 * gets the administration's headers in one place. A call can arrive through the page-call endpoint
 * or under `api/`; both ways test the method and the Origin before parsing the body, and both end
 * in `site_admin_api`. Panels are read through the page-call endpoint, which checks the session
 * for all but a few, while the page's own files need none.
 */
#include "qvserver/src/siteadmin/site_admin_page.hpp"

#include <array>
#include <utility>

#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/siteadmin/site_admin_answers.hpp"
#include "qvserver/src/siteadmin/site_admin_api.hpp"
#include "qvserver/src/siteadmin/site_admin_sign_in.hpp"

namespace qv {

namespace {

constexpr std::string_view kPrefix = "/qv-admin/";
constexpr std::string_view kBadQuery = "expected ?/resource/<key> or ?/execute/<function>";
constexpr std::string_view kNotOurs = "the call must come from this site's own admin page";

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAdminHeaders{{
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-Robots-Tag", "noindex, nofollow"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", kAdminContentSecurityPolicy},
}};

Response refused_method(std::uint16_t status, std::string_view text, std::string_view allow) {
  return add_header(json_error_answer(status, text), "Allow", allow);
}

// 1 to 128 characters of ASCII letters, digits, ".", "_" and "-".
bool is_key_text(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Compares names exactly, so the headers must already be stored in lower case. The first of
// several equal names wins, and the view returned points into `headers`.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

// An empty `name` asks for the page itself. A site without an asset source answers like one that
// lacks the file.
Response asset_answer(const SiteAdmin& admin, std::string_view name) {
  auto asset = admin.assets ? admin.assets(name) : std::nullopt;
  if (!asset) return json_error_answer(404, "nothing here");
  return build_response(200, asset->content_type, std::string(asset->bytes));
}

bool panel_available(const SiteAdmin& admin, std::string_view key) {
  // A panel and its code share one rule: "worker_pnl" and "worker_pnl_code" both match
  // `is("worker_pnl")`.
  const auto is = [&](std::string_view panel) { return key == panel || key == std::string(panel) + "_code"; };
  if (is("overview_pnl")) return true;
  if (is("accounts_pnl")) return admin.accounts_manageable;
  if (is("worker_pnl")) return admin.worker.has_value();
  if (is("backend_pnl")) return admin.backend.has_value();
  return false;
}

Response panel_answer(SiteAdmin& admin, std::string_view key, const Request& request) {
  // These four keys are handed out without a session, since they are needed before anyone has
  // signed in.
  const bool open = key == "master_pnl" || key == "signin_pnl" || key == "master_pnl_code" || key == "signin_pnl_code";
  if (!open) {
    const auto session = find_admin_session(admin.sign_in, request);
    if (!session) return json_error_answer(500, session.error().one_line());
    // Tested before the panel's availability, so a caller without a session gets the same 403
    // whether or not the site has that panel.
    if (!*session) return json_error_answer(403, kSignInFirst);
    if (!panel_available(admin, key)) return json_error_answer(404, "no resource '" + std::string(key) + "'");
  }
  auto asset = admin.assets ? admin.assets(key) : std::nullopt;
  if (!asset) return json_error_answer(404, "no resource '" + std::string(key) + "'");
  return build_response(200, asset->content_type, std::string(asset->bytes));
}

Response page_call(SiteAdmin& admin, const Request& request, const RequestContext& context) {
  const std::string_view q = request.query ? std::string_view(*request.query) : std::string_view();
  // 9 is the length of "/execute/", the shorter of the two prefixes.
  if (q.size() < 9) return json_error_answer(400, kBadQuery);
  if (q.size() >= 10 && q.starts_with("/resource/")) {
    if (request.method != "GET" && request.method != "HEAD")
      return refused_method(405, "a resource is read with GET", "GET, HEAD");
    // "/resource/overview_pnl" gives "overview_pnl". A bare "/resource/" gives an empty key, which
    // the next test refuses.
    const std::string_view key = q.substr(10);
    if (!is_key_text(key)) return json_error_answer(400, "not a resource key");
    return panel_answer(admin, key, request);
  }
  if (q.starts_with("/execute/")) {
    if (request.method != "POST") return refused_method(405, "a function is run with POST", "POST");
    if (!site_origin_matches(request.headers)) return json_error_answer(403, kNotOurs);
    const std::string_view name = q.substr(9);
    if (!is_key_text(name)) return json_error_answer(400, "not a function name");
    // With `false` as the last argument a syntax error doesn't throw; it gives a discarded value,
    // tested next.
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return json_error_answer(400, "the body is not valid JSON");
    const Json& function = data_member(body, "function");
    // "/execute/menu" with a body naming "overview" is refused, so the address always shows which
    // function ran.
    if (!function.is_string() || function.get_ref<const std::string&>() != name)
      return json_error_answer(400, "the body must name the same \"function\" as the address");
    Response out;
    site_admin_api(out, admin, name, data_member(body, "data"), request, context);
    return out;
  }
  return json_error_answer(400, kBadQuery);
}

Response admin_route(SiteAdmin& admin, std::string_view rest, const Request& request,
                     const RequestContext& context) {
  if (rest == "qv") return page_call(admin, request, context);
  if (rest.starts_with("api/")) {
    if (request.method != "POST") return refused_method(405, "the admin API takes POST", "POST");
    if (!site_origin_matches(request.headers)) return json_error_answer(403, kNotOurs);
    Json data = Json::parse(request.body, nullptr, false);
    // Unlike the page-call endpoint, a body that doesn't parse becomes null here. Calls that take
    // no data, such as "logout", thus work with an empty body, and the others refuse the missing
    // members themselves.
    if (data.is_discarded()) data = nullptr;
    Response out;
    site_admin_api(out, admin, rest.substr(4), data, request, context);
    return out;
  }
  if (request.method != "GET" && request.method != "HEAD") return refused_method(405, "GET or HEAD", "GET, HEAD");
  // The list is closed on purpose: a panel key asked for here gets 404, so panels can be had only
  // through `panel_answer` and its session check.
  if (rest.empty() || rest == "start.js" || rest == "shell.css" || rest == "quarvel.js" || rest == "qv-password.js")
    return asset_answer(admin, rest);
  return json_error_answer(404, "nothing here");
}

}  // namespace

bool site_origin_matches(const Headers& headers) {
  const auto origin = first_header(headers, "origin");
  if (!origin) return true;
  const auto host = first_header(headers, "host");
  if (!host) return false;
  const std::size_t cut = origin->find("://");
  // An Origin of "null", which browsers send for opaque origins, has no "://" and is refused here.
  if (cut == std::string_view::npos) return false;
  // In an https origin "://" is found at 5, so the comparison starts at 8. The scheme takes no
  // part in it, and a port must appear in both or in neither.
  return ascii_iequals(origin->substr(cut + 3), *host);
}

Response with_admin_headers(Response answer) {
  for (const auto& [name, value] : kAdminHeaders) answer = set_header(std::move(answer), name, value);
  return answer;
}

Response site_admin_page(SiteAdmin& admin, const Request& request, const RequestContext& context) {
  if (request.path == "/qv-admin") {
    Response redirect;
    // 308 keeps the method and the body. The closing slash matters because the browser resolves
    // the page's relative addresses against it.
    redirect.status = 308;
    redirect.headers.emplace_back("Location", "/qv-admin/");
    return redirect;
  }
  // The prefix ends in a slash, so a path such as "/qv-administrator" still belongs to the wrapped
  // handler.
  if (!request.path.starts_with(kPrefix)) return admin.wrapped->handle(request, context);
  const std::string_view rest = std::string_view(request.path).substr(kPrefix.size());
  return with_admin_headers(admin_route(admin, rest, request, context));
}

}  // namespace qv
