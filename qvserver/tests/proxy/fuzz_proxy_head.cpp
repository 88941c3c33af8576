// The back end's answer-head reader over a stream a writer thread sends and then closes. The
// first byte picks how the rest becomes the stream: 1 behind a long run of interim (1xx)
// heads; 2 as a head of a chosen size around the head limit, 3 the same behind one interim
// head; anything else the input as it is. The outcome is checked against a walk over the
// whole stream: every head in turn, interim ones skipped, the first other one answering; a
// head that with its empty line holds more than the limit, or a stream that runs past the
// limit without one, is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/socket.hpp"
#include "qvserver/src/proxy/proxy.hpp"

namespace {

using namespace qv;

// Reports the broken property with the stream's start, so a replayed input shows its cause.
#define fail() fail_at(__LINE__)
[[noreturn]] void fail_at(int line) {
  std::fprintf(stderr, "fuzz_proxy_head: property at line %d broken\n", line);
  std::abort();
}

// What any parsed head must look like, whatever the bytes were.
void check_parsed(const BackendHead& head) {
  if (head.status < 100 || head.status > 599) fail();
  for (const auto& [name, value] : head.headers) {
    if (name.empty() || name.find(' ') != std::string::npos || name.find(':') != std::string::npos) fail();
    if (name.find("\r\n") != std::string::npos || value.find("\r\n") != std::string::npos) fail();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) fail();
  }
}

struct Expected {
  std::string error;  // empty when a head answers
  BackendHead head;
};

Expected walk(std::string_view stream) {
  std::size_t pos = 0;
  while (true) {
    const auto end = stream.find("\r\n\r\n", pos);
    if (end == std::string_view::npos) {
      return {stream.size() - pos > kProxyHeadLimit ? "response head too large" : "closed before answering", {}};
    }
    if (end + 4 - pos > kProxyHeadLimit) return {"response head too large", {}};
    auto head = parse_backend_head(stream.substr(pos, end - pos));
    if (!head) return {"malformed response head", {}};
    check_parsed(*head);
    pos = end + 4;
    if (head->status >= 200 || head->status == 101) {
      head->rest = std::string(stream.substr(pos));
      return {"", std::move(*head)};
    }
  }
}

std::string build_stream(const std::uint8_t* data, std::size_t size) {
  const std::string_view tail(reinterpret_cast<const char*>(data) + (size > 2 ? 3 : size), size > 2 ? size - 3 : 0);
  const std::uint8_t mode = size > 0 && data[0] < 4 ? data[0] : 0;
  const std::uint8_t a = size > 1 ? data[1] : 0;
  const std::uint8_t b = size > 2 ? data[2] : 0;
  std::string stream;
  switch (mode) {
    case 0:  // any bytes
      return std::string(reinterpret_cast<const char*>(data), size);
    case 1: {  // many interim heads, each well within the limit but together past it, then the tail
      const std::string interim = "HTTP/1.1 1" + std::to_string(b % 100 / 10) + std::to_string(b % 10) +
                                  " Wait\r\nX-Pad: " + std::string(b % 64, 'p') + "\r\n\r\n";
      const std::size_t count = 1 + static_cast<std::size_t>(a) * 4;
      stream.reserve(count * interim.size() + tail.size());
      for (std::size_t i = 0; i < count; ++i) stream += interim;
      stream += tail;
      return stream;
    }
    default: {  // a head whose bytes through the empty line number the limit -128 .. +127
      if (mode == 3) stream = "HTTP/1.1 100 Continue\r\n\r\n";
      const std::size_t total = kProxyHeadLimit - 128 + a;
      const std::string start = "HTTP/1.1 200 OK\r\nX-Fill: ";
      const std::string filler(total - start.size() - 4, static_cast<char>('a' + b % 26));
      stream += start + filler + "\r\n\r\n";
      stream += tail;
      return stream;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string stream = build_stream(data, size);
  auto pair = platform::Socket::pair();
  if (!pair) return 0;
  auto& [reader, writer] = *pair;
  (void)reader.set_read_timeout(std::chrono::seconds(10));
  (void)writer.set_write_timeout(std::chrono::seconds(10));
  std::thread sender([&] {
    (void)writer.send_all(stream);
    writer.close();
  });
  auto got = read_backend_response_head(reader);
  reader.close();  // a writer still sending after a refusal fails instead of blocking
  sender.join();

  const Expected want = walk(stream);
  if (!got) {
    if (got.error().timed_out) fail();
    if (got.error().text != want.error) fail();
    return 0;
  }
  if (!want.error.empty()) fail();
  check_parsed(*got);
  if (got->status != want.head.status || got->headers != want.head.headers) fail();
  if (!std::string_view(want.head.rest).starts_with(got->rest)) fail();
  return 0;
}

// The file's own macros end with it, also where a unity build goes on with another file.
#undef fail
