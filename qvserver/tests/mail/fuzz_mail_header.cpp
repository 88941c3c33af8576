// The header texts of outgoing mail: encode_header_text never writes a CR or an LF except its
// folding, and a message the check lets through has exactly the fixed header fields in order,
// whatever the recipient, reply-to, sender name and subject hold. The input is four lines:
// recipient, sender name, subject, then the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/mail/mail_message.hpp"

namespace {

// Every CR starts the folding "\r\n ", and every LF belongs to one.
void check_folding_only(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) std::abort();
    if (text[i] == '\r' && text.substr(i, 3) != "\r\n ") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_folding_only(qv::encode_header_text(input));

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) return 0;
    parts.emplace_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  qv::OutgoingMail mail{parts[0], parts[2], std::string(input.substr(start)), parts[0], parts[1]};
  if (!qv::check_outbox_message(mail)) return 0;
  auto built =
      qv::build_mail_message("from@example.com", "h.example", mail, std::chrono::system_clock::time_point{});
  if (!built) std::abort();
  const auto end = built->find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  const std::string_view head = std::string_view(*built).substr(0, end + 2);
  static constexpr std::string_view names[] = {
      "Date: ",          "From: ",         "To: ",
      "Reply-To: ",      "Subject: ",      "Message-ID: ",
      "MIME-Version: ",  "Content-Type: ", "Content-Transfer-Encoding: ",
      "Auto-Submitted: "};
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    const auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) std::abort();
    const std::string_view line = head.substr(pos, eol - pos);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) std::abort();
    if (line.starts_with(" ")) {
      if (next == 0) std::abort();
    } else {
      if (next >= std::size(names) || !line.starts_with(names[next])) std::abort();
      ++next;
    }
    pos = eol + 2;
  }
  if (next != std::size(names)) std::abort();
  return 0;
}
