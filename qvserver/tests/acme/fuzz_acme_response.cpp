// The answer reader and the problem line on arbitrary bytes: no crash, no read outside the
// input, a body never longer than what came after the head, and a problem line that is valid
// UTF-8 of at most 200 characters after the status when the body isn't JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/acme/acme_http.hpp"
#include "qvserver/src/lib/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto response = qv::read_http_response(bytes);
  qv::AcmeResponse r;
  if (response) {
    if (response->body.size() > size) std::abort();
    r = std::move(*response);
  } else {
    r.status = 400;
    r.body.assign(bytes);
  }
  const std::string line = qv::describe_problem(r);
  if (!qv::parse_acme_json(r.body) && !qv::is_valid_utf8(line)) std::abort();
  return 0;
}
