// The reply reader over any byte stream from the server: every reply it gives has one code and
// 1 to 100 lines, an error text stays within its cut, and it never crashes or reads for ever.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/data/outbox/smtp_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  auto pair = qv::platform::Socket::pair();
  if (!pair) return 0;
  auto [ours, theirs] = std::move(*pair);
  if (!theirs.send_all(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  theirs.close();
  qv::SmtpSession session = qv::SmtpSession::over_socket(std::move(ours), "a@b.cd", "h.example");
  constexpr std::uint16_t expected[] = {250};
  for (std::size_t replies = 0; replies <= size; ++replies) {
    auto reply = qv::read_smtp_reply(session, std::nullopt, expected);
    if (!reply) {
      // "the mail server sent a line that is too long" is the longest fixed text; a refusal is
      // its code, a space and at most 300 characters of four bytes.
      if (reply.error().text.size() > 4 + 300 * 4) std::abort();
      if (reply.error().code && *reply.error().code > 999) std::abort();
      return 0;
    }
    if (reply->code != 250 || reply->lines.empty() || reply->lines.size() > 100) std::abort();
  }
  std::abort();  // more replies than bytes
}
