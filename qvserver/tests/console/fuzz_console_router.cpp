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
#include "qvserver/tests/support/fuzz_request.hpp"

namespace {

struct Fixture : qv::fuzz::ConsoleFuzzFixture {
  std::shared_ptr<qv::ConsoleRouter> router;
  Fixture() : ConsoleFuzzFixture(std::chrono::seconds(600), "ABCD-EFGH") {
    (void)state->create_session("ann");
    router = std::make_shared<qv::ConsoleRouter>(state);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const qv::Request request =
      qv::fuzz::request_of_input(std::string_view(reinterpret_cast<const char*>(data), size));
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
