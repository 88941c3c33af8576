// Paths that the port for programs lets through never reach a call meant for a person: the
// input is one request path, tried with GET and POST. Whenever `person_only_path` passes a
// path, its pieces name none of the call table's person-only calls, and the call table, run for
// a program, answers neither a session, a token list nor an entry link.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "qvserver/src/console/console_calls.hpp"
#include "qvserver/src/console/program_port.hpp"
#include "qvserver/tests/console/fuzz_console_fixture.hpp"

namespace {

struct Fixture : qv::fuzz::ConsoleFuzzFixture {
  Fixture() : ConsoleFuzzFixture(std::chrono::seconds(60), std::nullopt) {}
};

bool person_call(const std::vector<std::string_view>& pieces) {
  const std::string_view first = pieces.front();
  return first == "login" || first == "setup" || first == "logout" || first == "session" || first == "tokens" ||
         (pieces.size() == 3 && pieces[0] == "hosts" && pieces[2] == "enter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  std::string path = "/api/";
  path.append(reinterpret_cast<const char*>(data), size);
  if (qv::person_only_path(path)) return 0;
  if (person_call(qv::api_pieces(path))) std::abort();
  for (const char* method : {"GET", "POST"}) {
    qv::Request request;
    request.method = method;
    request.path = path;
    const qv::Response answer =
        qv::console_api(*fixture.state, request, qv::RequestContext{}, qv::ConsoleCaller{"", "token:fuzz", ""});
    const auto* bytes = std::get_if<qv::BytesBody>(&answer.body);
    if (!bytes) continue;
    for (std::string_view key : {"\"csrf\"", "\"tokens\"", "\"url\""})
      if (bytes->bytes.find(key) != std::string::npos) std::abort();
  }
  return 0;
}
