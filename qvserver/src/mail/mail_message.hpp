// One outgoing message of the outbox: its checks, the encoding of header texts, and the
// plain-text Internet message the mail server receives (fixed header fields, a base64 body).
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct OutgoingMail {
  std::string recipient;  // trimmed
  std::string subject;
  std::string body;
  std::optional<std::string> reply_to;     // trimmed
  std::optional<std::string> sender_name;  // as stored
};

inline constexpr std::size_t kMaxSenderNameChars = 100;
inline constexpr std::size_t kMaxSubjectChars = 250;
inline constexpr std::size_t kMaxBodyBytes = 200000;

// Success, or the text of the first rule the message breaks: the recipient, the reply-to, the
// sender's name, the subject, the body, in that order. Names and subjects count characters,
// the body bytes.
std::expected<void, std::string> check_outbox_message(const OutgoingMail& mail);

// Whether the text holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);
// The text without its control characters.
std::string without_control_characters(std::string_view text);

// The text as it may stand in a header field: unchanged when it is printable ASCII without
// "=?"; otherwise UTF-8 encoded words of at most 45 bytes of whole characters each, joined by
// CR LF and a space.
std::string encode_header_text(std::string_view text);

// The complete message (every line ending in CR LF), or the check's text.
std::expected<std::string, std::string> build_mail_message(std::string_view from, std::string_view helo,
                                                           const OutgoingMail& mail,
                                                           std::chrono::system_clock::time_point now);

}  // namespace qv
