// The reading of a back end's Content-Length over any text: accepted exactly when it is a
// plain decimal (one "+" allowed in front) that fits in 64 bits, and then read back as the same
// number; the relay refuses what the reader refuses, gives the answer that length otherwise,
// refuses a second value spelled differently and ignores the value beside Transfer-Encoding.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "qvserver/src/proxy/proxy.hpp"

namespace {

using namespace qv;

[[noreturn]] void fail() { std::abort(); }

std::optional<std::uint64_t> reference(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<Response, ProxyError> relay(Headers headers) {
  auto pair = platform::Socket::pair();
  if (!pair) std::exit(0);
  return relay_backend_response("GET", BackendHead{std::move(headers), 200, ""}, std::move(pair->first), false,
                                std::chrono::seconds(1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto got = parse_content_length(text);
  const auto want = reference(text);
  if (got != want) fail();
  if (got) {
    // The same number: its decimal spelling is the text without the sign and leading zeros.
    std::string_view digits(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*got) != digits) fail();
  }

  auto answer = relay({{"Content-Length", text}, {"content-length", text}});
  if (got) {
    if (!answer || body_length(answer->body) != *got) fail();
    for (const auto& [name, value] : answer->headers) {
      if (name == "Content-Length" || name == "content-length") fail();
    }
  } else if (answer || answer.error().text != "bad Content-Length") {
    fail();
  }

  auto conflicting = relay({{"Content-Length", text}, {"Content-Length", text + "0"}});
  if (conflicting || conflicting.error().text != "conflicting Content-Length") fail();

  auto chunked = relay({{"Content-Length", text}, {"Transfer-Encoding", "chunked"}});
  if (!chunked || body_length(chunked->body).has_value()) fail();
  return 0;
}
