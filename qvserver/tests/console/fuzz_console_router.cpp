// The console's router on any request: the input is the method, the path and the query on
// their own lines, then header lines "name: value" up to an empty line, then the body. It never
// crashes, and every answer carries the five security headers.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "qvserver/src/console/console_router.hpp"
#include "qvserver/tests/console/fuzz_console_fixture.hpp"

namespace {

struct Fixture : qv::fuzz::ConsoleFuzzFixture {
  std::shared_ptr<qv::ConsoleRouter> router;
  Fixture() : ConsoleFuzzFixture(std::chrono::seconds(600), "ABCD-EFGH") {
    state->create_session("ann");
    router = std::make_shared<qv::ConsoleRouter>(state);
  }
};

std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  qv::Request request;
  request.method = next_line(rest);
  request.path = next_line(rest);
  const std::string_view query = next_line(rest);
  if (!query.empty()) request.query = std::string(query.substr(1));  // a first "?" marks a query
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  request.body = rest;
  qv::RequestContext context;
  context.client_ip = qv::platform::IpAddress::v4(127, 0, 0, static_cast<std::uint8_t>(size));
  const qv::Response answer = fixture.router->handle(request, context);
  for (std::string_view name :
       {"Cache-Control", "Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "Referrer-Policy"}) {
    int seen = 0;
    for (const auto& [n, v] : answer.headers) seen += n == name && !v.empty();
    if (seen != 1) std::abort();
  }
  return 0;
}
