// Fuzz target: the request reader over a fake stream. The first byte picks the chunk size the
// stream hands out; the rest is what the client sends. Requests are read until an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvserver/src/http/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::RequestLimits limits;
  limits.max_head = 512;
  limits.max_body = 256;
  limits.max_headers = 8;
  limits.max_target = 64;
  const qv::ReadMore more = [&](std::string& buffer, qv::Clock::time_point) -> qv::ReadResult<std::size_t> {
    const std::size_t n = std::min(chunk, input.size());
    buffer.append(input.substr(0, n));
    input.remove_prefix(n);
    return n;
  };
  std::string buffer;
  for (int i = 0; i < 64; ++i) {
    const std::size_t before = buffer.size() + input.size();
    auto r = qv::read_request(more, buffer, limits);
    if (!r) break;
    if (r->body.size() > limits.max_body) __builtin_trap();
    // Each request consumes at least its request line and blank line.
    if (buffer.size() + input.size() >= before) __builtin_trap();
  }
  return 0;
}
