// Fuzz target: the request-head parser on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvserver/src/http/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::RequestLimits limits;
  limits.max_headers = 8;
  limits.max_target = 64;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  auto r = qv::parse_request_head(head, limits);
  if (r) {
    // What the parser accepts holds the invariants the rest of the server relies on.
    if (r->method.empty() || r->method.size() > 16) __builtin_trap();
    if (r->path.empty() || (r->path[0] != '/' && r->path != "*")) __builtin_trap();
    if (r->headers.size() > limits.max_headers) __builtin_trap();
    for (const auto& [name, value] : r->headers)
      for (char c : name)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
  } else if (r.error().kind == qv::ReadError::Kind::Io || r.error().kind == qv::ReadError::Kind::Closed) {
    __builtin_trap();  // the parser never reports stream errors
  }
  return 0;
}
