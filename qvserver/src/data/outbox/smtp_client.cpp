/*
 * Opens an SMTP session, sends messages over it and turns each failure into a MailError whose kind
 * the caller can act on. open_smtp_session starts in the clear, moves to TLS and signs in,
 * smtp_send_message runs one mail transaction on the result, and smtp_quit ends it. Replies are
 * read by read_smtp_reply, which checks their code against a list of wanted ones. Bytes received
 * beyond the current line stay in buffer_ for the next read, so replies have to be read in the
 * order the commands were sent.
 */
#include "qvserver/src/data/outbox/smtp_client.hpp"

#include <array>
#include <utility>

#include "qv-worker/src/lib/base64.hpp"
#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/mail/mail_address.hpp"

namespace qv {

namespace {

constexpr std::size_t kReadChunk = 2048;
// Checked only while the buffer holds no line end and before another read, so the buffer can grow
// to 4096 + 2048 = 6144 bytes before the error comes.
constexpr std::size_t kLongestLine = 4096;
constexpr std::size_t kMostReplyLines = 100;
constexpr std::size_t kReplyTextChars = 300;

// The empty code marks a failure that isn't a server's refusal; open_smtp_session and
// smtp_send_message test it before they word an error as one.
MailError unavailable(std::string text) {
  return {std::move(text), std::nullopt, MailErrorKind::unavailable};
}

MailError not_smtp() {
  return unavailable("the mail server's answer isn't SMTP");
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text of an unwanted reply: the code, a space, the line texts joined by spaces without
// control characters, cut to 300 characters.
std::string refusal_text(const SmtpReply& reply) {
  std::string joined;
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += reply.lines[i];
  }
  // Cleaned before the cut, so the 300 characters count only text that is kept; the code and its
  // space come on top.
  const std::string clean = without_control_characters(joined);
  return std::to_string(reply.code) + " " + std::string(first_scalars(clean, kReplyTextChars));
}

// Replaces every occurrence of `secret` in `text`.
void hide(std::string& text, std::string_view secret) {
  // An empty text is found at every position, so the loop below would never end.
  if (secret.empty()) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[hidden]");
    // Steps over the 8 characters of the marker; a secret such as "hidden" would otherwise be
    // found inside it again and again.
    at += 8;
  }
}

constexpr std::array<std::uint16_t, 1> k220{220};
constexpr std::array<std::uint16_t, 1> k235{235};
constexpr std::array<std::uint16_t, 1> k250{250};
// 251 also accepts the recipient: the server will forward the mail.
constexpr std::array<std::uint16_t, 2> k250_251{250, 251};
constexpr std::array<std::uint16_t, 1> k354{354};

}  // namespace

MailErrorKind mail_error_kind(std::uint16_t code) {
  if (code >= 400 && code <= 499) return MailErrorKind::temporary;
  if (code >= 500 && code <= 599) return MailErrorKind::permanent;
  return MailErrorKind::unavailable;
}

std::expected<MailSetup, std::string> build_mail_tls_config(const MailSettings& settings) {
  std::vector<std::string> extra;
  if (settings.ca) {
    auto certs = read_ca_file(*settings.ca);
    if (!certs) return std::unexpected(certs.error().one_line());
    extra = std::move(*certs);
  }
  auto tls = build_client_tls_config(extra);
  if (!tls) return std::unexpected(tls.error().one_line());
  // The default timeouts apply: 20 seconds for each connection attempt, 120 seconds for each read
  // or write.
  return MailSetup{settings, std::move(*tls), SmtpTimeouts{}};
}

SmtpSession SmtpSession::over_socket(platform::Socket socket, std::string from, std::string helo) {
  SmtpSession s;
  s.plain_ = std::move(socket);
  // Both texts stay with the session because smtp_send_message gets no settings and needs them for
  // the message and MAIL FROM.
  s.from_ = std::move(from);
  s.helo_ = std::move(helo);
  return s;
}

std::string SmtpSession::io_error_text(std::error_code ec) const {
  return tls_ ? tls_->error_text(ec) : ec.message();
}

MailResult<void> SmtpSession::write(std::string_view data) {
  platform::IoResult<void> r;
  if (tls_) {
    r = tls_->write(data);
    // Flushed at once, because the server's answer is awaited right after a command; a failed
    // flush is reported like a failed write.
    if (r) r = flush_tls_stream(*tls_);
  } else {
    r = plain_.send_all(data);
  }
  if (!r)
    return std::unexpected(
        unavailable("the connection to the mail server failed: " + io_error_text(r.error())));
  return {};
}

MailResult<std::size_t> SmtpSession::read_some() {
  std::array<char, kReadChunk> chunk;
  auto n = tls_ ? tls_->read(chunk) : plain_.recv(chunk);
  if (!n)
    return std::unexpected(
        unavailable("the connection to the mail server failed: " + io_error_text(n.error())));
  // Zero bytes mean the other side closed. As an error it ends the read loop in read_smtp_reply,
  // which would otherwise spin without progress.
  if (*n == 0) return std::unexpected(unavailable("the mail server closed the connection"));
  buffer_.append(chunk.data(), *n);
  return *n;
}

// Takes lines from the buffer until one has no "-" after its code: "250-first" continues the
// reply, "250 second" ends it. Without a command it only reads, as needed for the greeting and for
// the answer after the message data.
MailResult<SmtpReply> read_smtp_reply(SmtpSession& session, std::optional<std::string_view> command,
                                      std::span<const std::uint16_t> expected) {
  if (command) {
    std::string line(*command);
    line += "\r\n";
    if (auto w = session.write(line); !w) return std::unexpected(w.error());
  }
  SmtpReply reply;
  for (;;) {
    auto lf = session.buffer_.find('\n');
    while (lf == std::string::npos) {
      if (session.buffer_.size() > kLongestLine) {
        return std::unexpected(unavailable("the mail server sent a line that is too long"));
      }
      const std::size_t before = session.buffer_.size();
      if (auto r = session.read_some(); !r) return std::unexpected(r.error());
      // The older bytes are known to hold no line end, so the search starts at the newly read
      // ones.
      lf = session.buffer_.find('\n', before);
    }
    std::string line = utf8_replacing(std::string_view(session.buffer_).substr(0, lf));
    session.buffer_.erase(0, lf + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();

    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) {
      return std::unexpected(not_smtp());
    }
    const auto code =
        static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
    // A bare code such as "250" is a complete last line with an empty text.
    bool last = true;
    if (line.size() > 3) {
      if (line[3] == '-') {
        last = false;
      } else if (line[3] != ' ') {
        return std::unexpected(not_smtp());
      }
    }
    // The first line sets the code and the others must repeat it: "250-" followed by "550 " isn't
    // a valid reply.
    if (reply.lines.empty()) {
      reply.code = code;
    } else if (code != reply.code) {
      return std::unexpected(not_smtp());
    }
    // Tested before the line is added, so 100 lines pass and the 101st fails.
    if (reply.lines.size() == kMostReplyLines) return std::unexpected(not_smtp());
    // Drops the code and its separator: "250-SIZE 1000" is kept as "SIZE 1000".
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (last) break;
  }
  for (const std::uint16_t want : expected) {
    if (reply.code == want) return reply;
  }
  return std::unexpected(MailError{refusal_text(reply), reply.code, mail_error_kind(reply.code)});
}

bool ehlo_offers_starttls(std::span<const std::string> lines) {
  constexpr std::string_view word = "starttls";
  for (const std::string& line : lines) {
    // The whole line has to match: "STARTTLS" does, while "STARTTLS x" with its 10 characters is
    // passed over.
    if (line.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == word[i];
    }
    if (same) return true;
  }
  return false;
}

MailResult<SmtpSession> open_smtp_session(const MailSetup& setup) {
  const MailSettings& s = setup.settings;
  auto addresses = platform::resolve_tcp(s.server, s.port);
  if (!addresses) {
    return std::unexpected(
        unavailable("can't find the mail server " + s.server + ": " + addresses.error().message()));
  }
  // Stays in the message only when the resolver gave an empty list; otherwise the error of the
  // last address tried replaces it.
  std::string last_error = "no address";
  platform::Socket socket;
  for (const auto& address : *addresses) {
    auto connected = platform::Socket::connect_tcp(address, setup.timeouts.connect);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    last_error = connected.error().message();
  }
  if (!socket) {
    return std::unexpected(unavailable("can't connect to the mail server " + s.server + ":" +
                                       std::to_string(s.port) + ": " + last_error));
  }
  // Both timeouts are set before the greeting is read, so even the first wait is bounded.
  if (auto r = socket.set_read_timeout(setup.timeouts.io); !r) {
    return std::unexpected(unavailable("the connection to the mail server failed: " + r.error().message()));
  }
  if (auto w = socket.set_write_timeout(setup.timeouts.io); !w) {
    return std::unexpected(unavailable("the connection to the mail server failed: " + w.error().message()));
  }
  (void)socket.set_nodelay(true);

  // From here on every early return drops the session, which closes the socket without QUIT.
  SmtpSession session = SmtpSession::over_socket(std::move(socket), s.from, s.helo);
  if (auto greeting = read_smtp_reply(session, std::nullopt, k220); !greeting)
    return std::unexpected(greeting.error());
  const std::string ehlo = "EHLO " + s.helo;
  auto offered = read_smtp_reply(session, ehlo, k250);
  if (!offered) return std::unexpected(offered.error());
  if (!ehlo_offers_starttls(offered->lines)) {
    return std::unexpected(unavailable("the mail server doesn't offer STARTTLS; nothing is sent without it"));
  }
  if (auto r = read_smtp_reply(session, "STARTTLS", k220); !r) return std::unexpected(r.error());
  // Bytes that arrived in the clear after the STARTTLS reply would otherwise be taken later for
  // replies received over TLS.
  if (!session.buffer_.empty()) {
    return std::unexpected(unavailable("the mail server sent data before the secure connection began"));
  }
  if (!platform::parse_ip_address(s.server) && !is_valid_mail_domain(s.server)) {
    return std::unexpected(unavailable("the mail server's name isn't a valid name for a certificate"));
  }
  // The socket moves into the TLS stream, so the session can't be written or read until tls_ is
  // set below.
  auto stream = ClientTlsStream::make(setup.tls, std::move(session.plain_), s.server);
  if (!stream) return std::unexpected(unavailable("TLS: " + stream.error().one_line()));
  if (auto h = stream->handshake(); !h) {
    return std::unexpected(
        unavailable("no secure connection to the mail server: " + stream->error_text(h.error())));
  }
  session.tls_.emplace(std::move(*stream));
  // The server forgets the first EHLO once TLS begins, so it is sent again before any other
  // command.
  if (auto r = read_smtp_reply(session, ehlo, k250); !r) return std::unexpected(r.error());

  if (s.username && s.password) {
    // For the username "u" and the password "p" the bytes are NUL u NUL p, sent as "AHUAcA==". The
    // part before the first NUL, the identity to act as, is left empty.
    std::string plain;
    plain += '\0';
    plain += *s.username;
    plain += '\0';
    plain += *s.password;
    const std::string token = base64_encode(plain);
    auto r = read_smtp_reply(session, "AUTH PLAIN " + token, k235);
    if (!r) {
      MailError e = std::move(r.error());
      // A server may echo what it was sent; none of it reaches a log or a row.
      hide(e.text, token);
      // The password goes before the username, which it may contain: with "bob" and "bob7" the
      // other order would leave "[hidden]7".
      hide(e.text, *s.password);
      hide(e.text, *s.username);
      if (e.code) e.text = "the mail server refused the sign-in: " + e.text;
      return std::unexpected(std::move(e));
    }
  }
  return session;
}

// The message must end with a line end, or the closing period would join its last line. For
// example "a\r\n.b\r\n" becomes "a\r\n..b\r\n.\r\n"; the receiver removes the added period.
std::string smtp_data_block(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  // True at the start, so a period as the very first character is doubled too.
  bool line_start = true;
  for (const char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  out += ".\r\n";
  return out;
}

MailResult<void> smtp_send_message(SmtpSession& session, const OutgoingMail& mail) {
  // Built before the first command, so a message that can't be built fails as malformed without
  // the server having seen anything of it.
  auto message = build_mail_message(session.from_, session.helo_, mail, std::chrono::system_clock::now());
  if (!message) return std::unexpected(MailError{message.error(), std::nullopt, MailErrorKind::malformed});
  if (auto r = read_smtp_reply(session, "MAIL FROM:<" + session.from_ + ">", k250); !r) {
    MailError e = std::move(r.error());
    if (e.code) e.text = "the mail server refused the sender address: " + e.text;
    // The sender address belongs to the session, not to this mail, so even a 5xx refusal counts as
    // unavailable rather than as a permanent failure of the mail.
    e.kind = MailErrorKind::unavailable;
    return std::unexpected(std::move(e));
  }
  if (auto r = read_smtp_reply(session, "RCPT TO:<" + mail.recipient + ">", k250_251); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_smtp_reply(session, "DATA", k354); !r) return std::unexpected(r.error());
  // Written directly because the block brings its own ending; read_smtp_reply would add another CR
  // LF.
  if (auto w = session.write(smtp_data_block(*message)); !w) return w;
  // Only this 250 means that the server has taken the mail; the 354 before it merely asked for the
  // data.
  if (auto r = read_smtp_reply(session, std::nullopt, k250); !r) return std::unexpected(r.error());
  return {};
}

void smtp_quit(SmtpSession&& session) {
  // Taking the session over means that the connection closes when this function returns.
  SmtpSession s = std::move(session);
  (void)s.write("QUIT\r\n");
  if (s.tls_) s.tls_->send_close_notify();
}

}  // namespace qv
