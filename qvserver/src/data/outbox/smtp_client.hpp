// The node's SMTP client: the TLS trust made once at node start, one session to the one mail
// server (STARTTLS always, AUTH PLAIN only over TLS), the reading of replies, the sending of
// one message, and the errors whose kind tells the outbox whether to retry, fail or hand back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/mail/mail_message.hpp"
#include "qvserver/src/tls/client_tls.hpp"

namespace qv {

enum class MailErrorKind : std::uint8_t { unavailable = 0, temporary = 1, permanent = 2, malformed = 3 };

struct MailError {
  std::string text;  // as stored in last_error and logged
  std::optional<std::uint16_t> code;
  MailErrorKind kind = MailErrorKind::unavailable;
};

template <typename T>
using MailResult = std::expected<T, MailError>;

// The kind of an unwanted reply: 4xx temporary, 5xx permanent, any other code unavailable.
MailErrorKind mail_error_kind(std::uint16_t code);

// How long a session waits: for each address's connection, and for each read and write.
struct SmtpTimeouts {
  std::chrono::milliseconds connect{20000};
  std::chrono::milliseconds io{120000};
};

// The node's mail settings and the TLS client configuration made from them.
struct MailSetup {
  MailSettings settings;
  SharedClientTlsConfig tls;
  SmtpTimeouts timeouts;
};

// The built-in roots plus every certificate block of the settings' `ca` file (other blocks
// skipped); the reader's text when the file can't be read or holds a bad block.
std::expected<MailSetup, std::string> build_mail_tls_config(const MailSettings& settings);

struct SmtpReply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;
};

// One open connection to the mail server; closing it (dropping it) sends nothing.
class SmtpSession {
 public:
  SmtpSession(SmtpSession&&) noexcept = default;
  SmtpSession& operator=(SmtpSession&&) noexcept = default;

  const std::string& from() const { return from_; }
  const std::string& helo() const { return helo_; }
  bool secure() const { return tls_.has_value(); }

  // A session over a connected socket in the clear (the greeting not yet read); for tests of
  // the reply reader.
  static SmtpSession over_socket(platform::Socket socket, std::string from, std::string helo);

 private:
  friend MailResult<SmtpSession> open_smtp_session(const MailSetup& setup);
  friend MailResult<SmtpReply> read_smtp_reply(SmtpSession&, std::optional<std::string_view>,
                                               std::span<const std::uint16_t>);
  friend MailResult<void> smtp_send_message(SmtpSession&, const OutgoingMail&);
  friend void smtp_quit(SmtpSession&&);
  SmtpSession() = default;

  MailResult<void> write(std::string_view data);
  MailResult<std::size_t> read_some();
  std::string io_error_text(std::error_code ec) const;

  platform::Socket plain_;
  std::optional<ClientTlsStream> tls_;
  std::string buffer_;
  std::string from_;
  std::string helo_;
};

// Connects (every address in the resolver's order), reads the greeting, EHLO, STARTTLS, the
// handshake with the server's name checked, EHLO again, and AUTH PLAIN when both a username
// and a password are set.
MailResult<SmtpSession> open_smtp_session(const MailSetup& setup);

// Sends `command` and CR LF when given, then reads one complete reply; an unwanted code is an
// error of that code's kind.
MailResult<SmtpReply> read_smtp_reply(SmtpSession& session, std::optional<std::string_view> command,
                                      std::span<const std::uint16_t> expected);

// MAIL FROM, RCPT TO, DATA and the message built by build_mail_message.
MailResult<void> smtp_send_message(SmtpSession& session, const OutgoingMail& mail);

// QUIT without reading its reply, then the close; errors are ignored.
void smtp_quit(SmtpSession&& session);

// Whether a line of the EHLO reply is exactly "starttls" (ASCII case ignored).
bool ehlo_offers_starttls(std::span<const std::string> lines);

// The framing of DATA: a period doubled at the start of every line, then ".\r\n".
std::string smtp_data_block(std::string_view message);

}  // namespace qv
