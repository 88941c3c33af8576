// The page-call endpoint: which requests it takes, the checks of the address, origin, media
// type and body, and the dispatch of a call by its name.
#include "qvserver/src/calls/site_calls.hpp"

#include <utility>

#include "qv-worker/src/lib/frame.hpp"
#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/http/site_path.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/lib/ascii_text.hpp"

namespace qv {
namespace {

// The slash comes first because the call follows the question mark directly: in "?/execute/save"
// the query string is "/execute/save".
constexpr std::string_view kResourcePrefix = "/resource/";
constexpr std::string_view kExecutePrefix = "/execute/";

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// 1 to 128 bytes of letters, digits, ".", "_" and "-", not starting with ".".
bool is_call_name(std::string_view name) { return is_resource_key(name); }

}  // namespace

// Models and queries get an entry of their own in a map. Object types, files and functions stay in
// `resources` alone, where serve_resource and execute_call look them up.
std::shared_ptr<SiteCalls> new_site_calls(const HostSettings& settings, std::shared_ptr<RouteHandler> inner,
                                          std::shared_ptr<PgPool> pool, std::shared_ptr<EventLog> logger) {
  auto calls = std::make_shared<SiteCalls>();
  calls->client_tenant = settings.client.tenant;
  calls->call_paths = settings.page_paths;
  calls->resources = settings.resources;
  calls->host_name = settings.name;
  calls->memberships = settings.memberships;
  calls->inner = std::move(inner);
  for (const auto& [key, resource] : settings.resources) {
    const auto* definition = std::get_if<Definition>(&resource);
    // Files and worker functions have no definition, so there is nothing to prepare for them.
    if (definition == nullptr) continue;
    if (const auto* model = std::get_if<std::shared_ptr<const ModelDef>>(definition))
      calls->models.try_emplace(key, *model);
    else if (const auto* query = std::get_if<std::shared_ptr<const QueryDef>>(definition))
      calls->queries.try_emplace(key, *query);
  }
  calls->pool = std::move(pool);
  calls->logger = std::move(logger);
  calls->uses_server_accounts = settings.accounts;
  // Reads the logger from `calls`, since the parameter was moved from just above.
  calls->site_admin_sign_in = new_site_admin(settings.name, std::nullopt, nullptr, calls->logger);
  return calls;
}

Response SiteCalls::handle(const Request& request, const RequestContext& context) {
  return handle_call_endpoint(*this, request, context);
}

Response handle_call_endpoint(SiteCalls& calls, const Request& request, const RequestContext& context) {
  // The path must match byte for byte. With no call paths, every request goes to `inner`.
  bool ours = false;
  for (const auto& path : calls.call_paths) ours = ours || path == request.path;
  if (!ours) return calls.inner->handle(request, context);

  // A missing query string is treated as an empty one, which has neither prefix and ends in the
  // 400 below.
  const std::string_view query = request.query ? std::string_view(*request.query) : std::string_view();
  bool resource = false;
  std::string_view raw;
  if (query.size() >= kResourcePrefix.size() && query.starts_with(kResourcePrefix)) {
    resource = true;
    raw = query.substr(kResourcePrefix.size());
  } else if (query.size() >= kExecutePrefix.size() && query.starts_with(kExecutePrefix)) {
    raw = query.substr(kExecutePrefix.size());
  } else {
    return json_error_answer(400, "expected ?/resource/<key> or ?/execute/<function>");
  }
  // Decoded first and checked afterwards, so a percent escape can't bring in a byte that the name
  // rule refuses.
  auto name = decode_path_segments(raw);
  if (!name || !is_call_name(*name)) return json_error_answer(400, "a malformed key or function name");

  // Reading and calling are kept to separate methods, and a 405 names the methods allowed for that
  // form, as HTTP requires.
  if (resource) {
    if (request.method == "GET" || request.method == "HEAD") return serve_resource(calls, *name, request);
    return add_header(json_error_answer(405, "get_resource uses GET"), "Allow", "GET, HEAD");
  }
  if (request.method == "POST") return execute_call(calls, *name, request, context);
  return add_header(json_error_answer(405, "execute uses POST"), "Allow", "POST");
}

Response serve_resource(const SiteCalls& calls, std::string_view key, const Request& request) {
  // The map is keyed by std::string and has no lookup by view, hence the copy.
  const auto it = calls.resources.find(std::string(key));
  // A key that belongs to a definition or a function gets the same 404 as an unknown key, so its
  // existence isn't given away here.
  if (it != calls.resources.end()) {
    if (const auto* file = std::get_if<FileResource>(&it->second))
      return serve_file_entry(file->file, file->type, request);
  }
  return json_error_answer(404, "no resource '" + std::string(key) + "'");
}

// The header checks come before the body is parsed, so a request from another site is refused at
// little cost. Each failed check answers at once, and nothing runs until all have passed.
Response execute_call(SiteCalls& calls, std::string_view name, const Request& request,
                      const RequestContext& context) {
  // 1. The origin: the scheme of the connection and the Host, as the browser sends it.
  const auto host = header_value(request, "host");
  const auto origin = header_value(request, "origin");
  if (!host || !origin ||
      ascii_lower(*origin) != std::string(context.secure ? "https" : "http") + "://" + ascii_lower(*host))
    return json_error_answer(403, "calls must come from this site's own pages");
  // 2. The media type.
  const auto type = header_value(request, "content-type");
  // Only the part before the first semicolon counts, so "Application/JSON; charset=utf-8" passes.
  // Without a semicolon, find gives npos and the whole value is compared.
  if (!type || !ascii_iequal(trim_ascii_space(type->substr(0, type->find(';'))), "application/json"))
    return json_error_answer(415, "send the call as application/json");
  // 3. The body, as deep as a worker frame may be.
  auto body = worker::parse_bounded_json(request.body);
  if (!body) return json_error_answer(400, "the body is not valid JSON");
  // 4.-5. The function it names.
  const Json& function = data_member(*body, "function");
  // A body that is valid JSON but doesn't name its function with a string stops here.
  if (!function.is_string()) return json_error_answer(400, "the body must name the \"function\" to call");
  // Refers into `body` without a copy, as `argument` does below; `body` lives until the call has
  // returned.
  const auto& named = function.get_ref<const std::string&>();
  if (named != name)
    return json_error_answer(400, "the call names '" + named + "' but the address names '" + std::string(name) + "'");
  // 6. The argument.
  const Json& argument = data_member(*body, "data");

  // 7. The dispatch.
  if (name.starts_with("qv.")) return run_builtin_account_function(calls, name, argument, request, context);
  // Names that begin with "qv." have left by now, so a site's own resource can't take the place of
  // a built-in function.
  const std::string key(name);
  // The entry is passed by reference and not copied, because it holds locks that all calls of this
  // model share.
  if (auto it = calls.models.find(key); it != calls.models.end())
    return handle_model_call(calls, name, it->second, request, context, argument);
  if (auto it = calls.queries.find(key); it != calls.queries.end())
    return handle_query_call(calls, name, it->second, request, context, argument);
  if (auto it = calls.resources.find(key); it != calls.resources.end()) {
    if (const auto* definition = std::get_if<Definition>(&it->second)) {
      // Models and queries were found in their maps above, so an object type is the definition
      // left to run here.
      if (const auto* object = std::get_if<std::shared_ptr<const ObjectTypeDef>>(definition))
        return handle_object_call(calls, name, **object, request, context, argument);
    } else if (const auto* function_resource = std::get_if<FunctionResource>(&it->second)) {
      // A listed function runs only when the host has a worker whose catalog includes it.
      // Otherwise the answer is 501, which tells a known name that can't run from the 404 of an
      // unknown one.
      if (calls.worker && catalog_has_function(*calls.worker, name))
        return call_worker_function(calls, *calls.worker, name, argument, context);
      return json_error_answer(501, "'" + key + "' is listed, but no adapter can run '" +
                                        function_resource->adapter + "' functions yet");
    }
  }
  // A file's key ends here too: it can be fetched but not called.
  return json_error_answer(404, "no function '" + key + "'");
}

}  // namespace qv
