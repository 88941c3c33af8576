/*
 * Turns an outgoing mail into the text of an Internet message. build_mail_message runs the outbox
 * check before it writes anything, because the header code relies on it: with control characters
 * refused, neither a name nor a subject can end its field early and begin another. Header texts
 * then go through the encoded-word step where needed, and the body through line-end conversion and
 * base64. The sender address and the helo name aren't checked here and go in as given, so the
 * caller must pass well-formed ones.
 */
#include "qvserver/src/mail/mail_message.hpp"

#include <array>
#include <cstdint>

#include "platform/random.hpp"
#include "qv-worker/src/lib/base64.hpp"
#include "qv-worker/src/lib/hex.hpp"
#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/mail/mail_address.hpp"

namespace qv {

namespace {

// 45 bytes give 60 base64 characters; with the 12 of "=?UTF-8?B?" and "?=" a word has 72, within
// the 75 that an encoded word may have.
constexpr std::size_t kEncodedWordBytes = 45;
// The longest base64 line MIME allows, and a multiple of 4, so no group of four is split between
// lines.
constexpr std::size_t kBodyLineChars = 76;

bool is_plain_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  // Printable text with "=?" counts as not plain, since a mail reader could take it for the start
  // of an encoded word.
  return text.find("=?") == std::string_view::npos;
}

// CR LF, lone CR and lone LF all become CR LF.
std::string crlf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // The LF of a CR LF pair is skipped, or the pair would become two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// "Thu, 5 Mar 2026 14:03:09 +0000".
std::string date_value(std::chrono::system_clock::time_point now) {
  // Begins with Thursday because day 0, 1 January 1970, was one. 5 March 2026 is day 20517, a
  // multiple of 7, so it gives "Thu".
  static constexpr std::array<const char*, 7> weekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t days = seconds < 0 ? 0 : seconds / 86400;  // the timestamp text stops at 1970 too
  const std::string ts = format_utc_time(now).timestamp;        // YYYY-MM-DDTHH:MM:SS.mmmZ
  const auto t = ts.find('T');
  const std::string_view date(ts.data(), t);
  // Both hyphens are sought from the right, so the year may have any width: in 2026-03-05 they are
  // at 7 and 4, and stoi turns "03" and "05" into 3 and 5.
  const auto dash2 = date.rfind('-');
  const auto dash1 = date.rfind('-', dash2 - 1);
  const std::string_view year = date.substr(0, dash1);
  const int month = std::stoi(std::string(date.substr(dash1 + 1, 2)));
  const int day = std::stoi(std::string(date.substr(dash2 + 1, 2)));
  std::string out = weekdays[static_cast<std::size_t>(days % 7)];
  out += ", ";
  out += std::to_string(day);
  out += ' ';
  out += months[static_cast<std::size_t>(month - 1)];
  out += ' ';
  out += year;
  out += ' ';
  out += std::string_view(ts).substr(t + 1, 8);
  out += " +0000";
  return out;
}

// The bytes of the control character at `i`: 1 for U+0000 to U+001F and U+007F, 2 for U+0080
// to U+009F (C2 80 to C2 9F), else 0.
std::size_t control_character_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  // C2 also begins printable characters such as U+00A0 (C2 A0), so the second byte decides; a C2
  // at the very end counts as no control character.
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto n = static_cast<unsigned char>(text[i + 1]);
    if (n >= 0x80 && n <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
  // Single steps are enough even inside longer characters: their later bytes lie in 80 to BF,
  // where no control character begins.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_character_at(text, i) != 0) return true;
  }
  return false;
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = control_character_at(text, i); n != 0) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::expected<void, std::string> check_outbox_message(const OutgoingMail& mail) {
  if (!check_mail_address(mail.recipient))
    return std::unexpected("the recipient isn't a well-formed address");
  if (mail.reply_to && !check_mail_address(*mail.reply_to)) {
    return std::unexpected("the reply-to isn't a well-formed address");
  }
  // A missing name passes, and so does one of white space alone, which the message then leaves
  // out.
  if (mail.sender_name &&
      (has_control_character(*mail.sender_name) || scalar_count(*mail.sender_name) > kMaxSenderNameChars)) {
    return std::unexpected("the sender's name has a line break or control character, or more than " +
                           std::to_string(kMaxSenderNameChars) + " characters");
  }
  // Trimming serves only the test for emptiness; the limit counts the subject with its outer white
  // space, though the message carries it trimmed.
  if (trim_white(mail.subject).empty() || has_control_character(mail.subject) ||
      scalar_count(mail.subject) > kMaxSubjectChars) {
    return std::unexpected("the subject is empty, has a line break or control character, or more than " +
                           std::to_string(kMaxSubjectChars) + " characters");
  }
  // Control characters are allowed here, as base64 carries any byte. The limit applies before line
  // ends are converted, so a body of lone LFs may double in size afterwards.
  if (mail.body.empty() || mail.body.size() > kMaxBodyBytes) {
    return std::unexpected("the body is empty or larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  return {};
}

std::string encode_header_text(std::string_view text) {
  if (is_plain_ascii(text)) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t n = utf8_sequence_length(text.substr(end));
      if (n == 0) n = 1;  // a stray byte travels on its own
      // A character that would pass the limit waits for the next word, so none is split: 16
      // characters of 3 bytes give one word of 15 and one of 1. A sequence is far shorter than the
      // limit, so each round takes at least one.
      if (end + n - start > kEncodedWordBytes) break;
      end += n;
    }
    // Readers drop the white space between neighbouring encoded words, so this fold adds nothing
    // to the text shown.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out += base64_encode(text.substr(start, end - start));
    out += "?=";
    start = end;
  }
  return out;
}

std::expected<std::string, std::string> build_mail_message(std::string_view from, std::string_view helo,
                                                           const OutgoingMail& mail,
                                                           std::chrono::system_clock::time_point now) {
  if (auto checked = check_outbox_message(mail); !checked) return std::unexpected(checked.error());
  std::string out = "Date: " + date_value(now) + "\r\n";

  const std::string_view name = mail.sender_name ? trim_white(*mail.sender_name) : std::string_view();
  out += "From: ";
  if (!name.empty()) {
    if (is_plain_ascii(name)) {
      out += '"';
      for (const char c : name) {
        // Inside a quoted name these two need a backslash: A "B" is written as "A \"B\"".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      // Stands without quotes, because encoded words aren't decoded inside a quoted string.
      out += encode_header_text(name);
    }
    out += ' ';
  }
  out += "<";
  out += from;
  out += ">\r\n";

  out += "To: <" + mail.recipient + ">\r\n";
  if (mail.reply_to) out += "Reply-To: <" + *mail.reply_to + ">\r\n";
  out += "Subject: " + encode_header_text(trim_white(mail.subject)) + "\r\n";

  std::array<std::uint8_t, 16> id{};
  if (!platform::try_fill_random(id)) id.fill(0);
  out += "Message-ID: <" + to_hex(id) + "@";
  out += helo;
  out += ">\r\n";

  // The empty line at the end closes the header, so any further field must come before this block.
  out +=
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Auto-Submitted: auto-generated\r\n"
      "\r\n";

  // Line ends are made CR LF before encoding, since nothing on the way can adjust them inside
  // base64.
  const std::string encoded = base64_encode(crlf_line_ends(mail.body));
  for (std::size_t i = 0; i < encoded.size(); i += kBodyLineChars) {
    // append stops at the end of the text, so the last line may be shorter: 60 body bytes give 80
    // characters, a line of 76 and one of 4.
    out.append(encoded, i, kBodyLineChars);
    out += "\r\n";
  }
  return out;
}

}  // namespace qv
