// The page-call endpoint's checks up to the dispatch, on a host without a database pool. The
// input is the method, the path and the query on three lines, then header lines "name: value"
// up to an empty line, then the body. Every answer is the inner handler's or one of the
// endpoint's JSON answers with its status, no-store, and Allow on a 405.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvserver/src/calls/site_calls.hpp"

namespace {

class Inner final : public qv::RouteHandler {
 public:
  qv::Response handle(const qv::Request&, const qv::RequestContext&) override {
    return qv::build_response(299, "text/plain", "inner");
  }
};

std::shared_ptr<qv::SiteCalls> make_calls() {
  qv::HostSettings h;
  h.name = "site.test";
  h.page_paths = {"/app", "/calls"};
  auto model = qv::parse_model_definition(R"({"model": "Item", "table": "items", "fields": ["name"]})");
  if (!model) std::abort();
  h.resources["items"] = qv::Definition(std::make_shared<const qv::ModelDef>(*model));
  h.resources["remote"] = qv::FunctionResource{"js"};
  h.memberships = qv::MembershipSettings{{}, {"support"}, {}, {}};
  return qv::new_site_calls(h, std::make_shared<Inner>(), nullptr, nullptr);
}

std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

bool header_is(const qv::Response& r, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v == value;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto calls = make_calls();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  qv::Request request;
  request.method = std::string(take_line(rest));
  request.path = std::string(take_line(rest));
  request.query = std::string(take_line(rest));
  while (!rest.empty()) {
    const std::string_view line = take_line(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  request.body = std::string(rest);
  qv::RequestContext context;
  context.secure = !request.method.empty() && request.method.back() == 'S';
  const qv::Response answer = calls->handle(request, context);
  if (answer.status == 299) return 0;
  switch (answer.status) {
    case 400: case 403: case 404: case 405: case 415: case 501: case 503: break;
    default: std::abort();
  }
  if (!header_is(answer, "Content-Type", "application/json") || !header_is(answer, "Cache-Control", "no-store"))
    std::abort();
  if (answer.status == 405 && !header_is(answer, "Allow", "POST") && !header_is(answer, "Allow", "GET, HEAD"))
    std::abort();
  const auto* body = std::get_if<qv::BytesBody>(&answer.body);
  if (body == nullptr) std::abort();
  const qv::Json parsed = qv::Json::parse(body->bytes, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("error")) std::abort();
  return 0;
}
