// The SMTP client against aiosmtpd (STARTTLS required, AUTH PLAIN over TLS only) and against a
// scripted server for the faults: the error texts, codes and kinds a session gives.
#include "qvserver/src/data/outbox/smtp_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/tests/data/outbox/support/mail_peers.hpp"

namespace qv {
namespace {

using test::ScriptedSmtp;
using test::SmtpPeer;

// The body has bare line feeds and a line that starts with a period. The delivery test expects it
// back as base64 of the same text with CRLF line ends.
OutgoingMail mail_to(std::string recipient, std::string subject = "Hello") {
  return {std::move(recipient), std::move(subject), "Body text\n.leading period\n", std::nullopt,
          std::nullopt};
}

// Returns a value, so it can't use ASSERT: when the TLS configuration fails, the failure is
// recorded and a setup with a null second member lets the test go on to its own check. The 10
// second io limit bounds waits on a silent peer; ScriptedFaults replaces it per case.
MailSetup smtp_setup_for(const MailSettings& settings) {
  auto setup = build_mail_tls_config(settings);
  EXPECT_TRUE(setup) << setup.error();
  if (!setup) return MailSetup{settings, nullptr, {}};
  setup->timeouts.io = std::chrono::seconds(10);
  return std::move(*setup);
}

// Folds an error into one string, such as "451 4.3.0 try later | 451 | 1", with "-" when there is
// no reply code. The kind is printed as its enum number, so reordering MailErrorKind changes the
// expected strings.
std::string describe(const MailError& e) {
  return e.text + " | " + (e.code ? std::to_string(*e.code) : "-") + " | " +
         std::to_string(static_cast<int>(e.kind));
}

TEST(SmtpClient, TwoMessagesOverOneSignedInSession) {
  SmtpPeer peer;
  ASSERT_NE(peer.port(), 0);
  auto session = open_smtp_session(smtp_setup_for(test::peer_mail_settings(peer.port())));
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_TRUE(session->secure());
  ASSERT_TRUE(smtp_send_message(*session, mail_to("first@example.com", "One")));
  ASSERT_TRUE(smtp_send_message(*session, mail_to("second@example.com", "Two")));
  smtp_quit(std::move(*session));

  // EHLO is sent twice, in the clear and again inside TLS, because what a server offered before
  // STARTTLS no longer counts afterwards. The single sign-in below shows that the second message
  // reuses the session.
  EXPECT_EQ(peer.ehlo(), (std::vector<std::string>{"node.example.com", "node.example.com tls"}));
  EXPECT_EQ(peer.auth(), (std::vector<std::string>{"PLAIN mailer ok"}));
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["to"], Json::array({"first@example.com"}));
  EXPECT_EQ(messages[1]["to"], Json::array({"second@example.com"}));
  for (const auto& m : messages) {
    EXPECT_EQ(m["from"], "outbox@example.com");
    EXPECT_EQ(m["login"], "mailer");
    EXPECT_EQ(m["tls"], true);
    const std::string data = m["data"];
    // The leading CRLF pins the header to the start of a line, so the same words inside another
    // header wouldn't match.
    EXPECT_NE(data.find("\r\nMessage-ID: <"), std::string::npos);
    EXPECT_NE(data.find("@node.example.com>\r\n"), std::string::npos);
    // The body, period included, arrives whole after the server removed the doubling.
    EXPECT_NE(data.find(base64_encode(std::string("Body text\r\n.leading period\r\n"))), std::string::npos);
  }
  EXPECT_NE(std::string(messages[1]["data"]).find("Subject: Two\r\n"), std::string::npos);
}

TEST(SmtpClient, NoSignInWithoutBothCredentials) {
  // Round 0 drops the user name and round 1 the password. Each round starts its own peer, so the
  // records checked at the end hold one session's entries.
  for (int which = 0; which < 2; ++which) {
    SmtpPeer peer;
    MailSettings s = test::peer_mail_settings(peer.port());
    (which == 0 ? s.username : s.password).reset();
    auto session = open_smtp_session(smtp_setup_for(s));
    ASSERT_TRUE(session) << session.error().text;
    ASSERT_TRUE(smtp_send_message(*session, mail_to("a@example.com")));
    smtp_quit(std::move(*session));
    EXPECT_TRUE(peer.auth().empty());
    ASSERT_EQ(peer.messages().size(), 1u);
    // A null login means that the server took the message from a client that had not signed in.
    EXPECT_TRUE(peer.messages()[0]["login"].is_null());
  }
}

TEST(SmtpClient, RefusalsCarryTheirCodeAndKind) {
  SmtpPeer peer;
  auto session = open_smtp_session(smtp_setup_for(test::peer_mail_settings(peer.port())));
  ASSERT_TRUE(session) << session.error().text;
  auto temp = smtp_send_message(*session, mail_to("temp@example.com"));
  ASSERT_FALSE(temp);
  // A 4xx reply to the recipient is kind 1, which the outbox can tell from the 550 below, kind 2.
  // The text keeps the server's reply, code included.
  EXPECT_EQ(describe(temp.error()), "451 4.3.0 try later | 451 | 1");
  // A failed send leaves the session unusable; the outbox opens a new one.
  session = open_smtp_session(smtp_setup_for(test::peer_mail_settings(peer.port())));
  ASSERT_TRUE(session) << session.error().text;
  auto perm = smtp_send_message(*session, mail_to("perm@example.com"));
  ASSERT_FALSE(perm);
  EXPECT_EQ(describe(perm.error()), "550 5.1.1 no such mailbox | 550 | 2");
  // A message the builder refuses is malformed and sends nothing.
  session = open_smtp_session(smtp_setup_for(test::peer_mail_settings(peer.port())));
  ASSERT_TRUE(session) << session.error().text;
  // The subject is a single space, and this alone makes the builder refuse the message; the
  // recipient is one that the peer accepts in other tests.
  auto bad = smtp_send_message(*session, mail_to("a@example.com", " "));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, MailErrorKind::malformed);
  // Three sessions were opened and signed in by now, yet no message was recorded: two were refused
  // by the peer and one was never sent.
  EXPECT_TRUE(peer.messages().empty());

  MailSettings wrong = test::peer_mail_settings(peer.port());
  wrong.password = "not it";
  auto refused = open_smtp_session(smtp_setup_for(wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(refused.error()),
            "the mail server refused the sign-in: 535 5.7.8 Authentication credentials invalid | 535 | 2");
  // The three earlier sessions left their own sign-in lines, so only the last entry belongs to the
  // wrong password.
  EXPECT_EQ(peer.auth().back(), "PLAIN mailer refused");
}

TEST(SmtpClient, CertificatesAreChecked) {
  struct Case {
    // The base name of the certificate and key files the peer presents. `server` is the name the
    // client connects to, `ca` the trust file it is given, and `ok` whether a session must open.
    std::string cert;
    std::string server;
    std::string ca;
    bool ok;
  };
  // The system's own trust settings change nothing: the other CA named there is still refused.
  ::setenv("SSL_CERT_FILE", (test::mail_cert_dir() / "other-ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", test::mail_cert_dir().c_str(), 1);
  // Each refused case breaks one thing: "wrongname" doesn't carry the name or address asked for,
  // and "other" doesn't chain to the CA in ca.pem, though SSL_CERT_FILE names another CA.
  const std::vector<Case> cases = {
      {"wrongname", "localhost", "ca.pem", false},   {"other", "localhost", "ca.pem", false},
      {"server", "127.0.0.1", "ca.pem", true},        // the IP entry of the certificate
      {"wrongname", "127.0.0.1", "ca.pem", false},    // no IP entry
      {"server", "localhost", "ca-mixed.pem", true},  // the key block beside the CA is skipped
  };
  // The checks in this loop are EXPECT, not ASSERT: an ASSERT would return before the unsetenv
  // calls and leave both variables set for later tests in the same process.
  for (const auto& c : cases) {
    SmtpPeer peer(c.cert);
    MailSettings s = test::peer_mail_settings(peer.port(), c.server);
    s.ca = test::mail_cert_dir() / c.ca;
    auto session = open_smtp_session(smtp_setup_for(s));
    EXPECT_EQ(session.has_value(), c.ok)
        << c.cert << " " << c.server << ": " << (session ? "" : session.error().text);
    if (!session) {
      EXPECT_TRUE(session.error().text.starts_with("no secure connection to the mail server: "))
          << session.error().text;
      EXPECT_EQ(session.error().kind, MailErrorKind::unavailable);
      // The refusal comes during the handshake, so the credentials were never offered to a peer
      // that failed the check.
      EXPECT_TRUE(peer.auth().empty());
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

TEST(SmtpClient, TrustFileErrors) {
  // No peer runs in this test; the port is only a value to fill the settings.
  MailSettings s = test::peer_mail_settings(25);
  s.ca = "/nonexistent/ca.pem";
  auto missing = build_mail_tls_config(s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/ca.pem"), std::string::npos) << missing.error();
  test::MailTempFolder tmp;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next call reads it. The PEM frame is well formed, but its content isn't base64.
  std::ofstream(tmp.path() / "bad.pem") << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  s.ca = tmp.path() / "bad.pem";
  EXPECT_FALSE(build_mail_tls_config(s));
  // Without a trust file the configuration still builds, so the two failures above come from the
  // file and not from the other settings.
  s.ca.reset();
  EXPECT_TRUE(build_mail_tls_config(s));
}

// The steps up to a secure session without sign-in; `ehlo` is the first EHLO's reply.
Json secure_steps(const std::string& ehlo = "250-hi\r\n250 STARTTLS\r\n") {
  // A "read" step takes that many client lines, here EHLO, STARTTLS and the second EHLO. The "tls"
  // step must follow the 220, because the client starts its handshake on that reply. The session
  // is open after the last step, so whatever is appended meets MAIL FROM or AUTH first.
  return Json::array({{{"send", "220 ready\r\n"}},
                      {{"read", 1}},
                      {{"send", ehlo}},
                      {{"read", 1}},
                      {{"send", "220 go\r\n"}},
                      {{"tls", true}},
                      {{"read", 1}},
                      {{"send", "250 hi\r\n"}}});
}

// Takes `steps` by value and appends the elements of `more` one by one; pushing `more` itself
// would nest a list where the peer expects a step.
Json then(Json steps, const Json& more) {
  for (const auto& s : more) steps.push_back(s);
  return steps;
}

TEST(SmtpClient, ScriptedFaults) {
  // Answers MAIL FROM and RCPT TO, then reads the DATA line and stops, so each case supplies its
  // own reply to DATA.
  const Json to_data = Json::array(
      {{{"read", 1}}, {{"send", "250 ok\r\n"}}, {{"read", 1}}, {{"send", "250 ok\r\n"}}, {{"read", 1}}});
  // Builds 99 continuation lines before "220 ", 100 lines in all, with the final CRLF left to the
  // cases. One case sends it as it is and gets past the greeting; the other puts one more line in
  // front and is refused.
  std::string hundred = "220 ";
  for (int i = 0; i < 99; ++i) hundred = "220-x\r\n" + hundred;
  const std::string not_smtp = "the mail server's answer isn't SMTP | - | 0";
  const std::string no_starttls =
      "the mail server doesn't offer STARTTLS; nothing is sent without it | - | 0";
  struct Case {
    const char* what;
    Json steps;
    // The words "closed" and "failed" are also used here; the loop treats both as a lost
    // connection.
    std::string error;  // describe() of the error, or "sent"
    std::chrono::milliseconds io{5000};
  };
  // Cases that expect "closed" prove that a limit was not hit: a greeting of 100 lines or of 4,000
  // characters is accepted, and the error comes only when the script runs out and the peer hangs
  // up. The 550 to MAIL FROM is kind 0 rather than 2, since it concerns the sender address and not
  // this recipient. Its two lines are joined by a space without the control byte, and the 452 text
  // is cut to 300 characters after the code.
  const std::vector<Case> cases = {
      {"no STARTTLS line",
       Json::array(
           {{{"send", "220 x\r\n"}}, {{"read", 1}}, {{"send", "250-hi\r\n250 SIZE 9\r\n"}}, {{"read", 1}}}),
       no_starttls},
      {"STARTTLS with more after it",
       Json::array({{{"send", "220 x\r\n"}},
                    {{"read", 1}},
                    {{"send", "250-hi\r\n250 STARTTLS now\r\n"}},
                    {{"read", 1}}}),
       no_starttls},
      {"bytes after the 220",
       Json::array({{{"send", "220 x\r\n"}},
                    {{"read", 1}},
                    {{"send", "250-hi\r\n250 starttls\r\n"}},
                    {{"read", 1}},
                    {{"send", "220 go\r\n250 slipped in\r\n"}},
                    {{"read", 1}}}),
       "the mail server sent data before the secure connection began | - | 0"},
      {"101 lines", Json::array({{{"send", "220-x\r\n" + hundred + "\r\n"}}, {{"read", 1}}}), not_smtp},
      {"100 lines then the end", Json::array({{{"send", hundred + "\r\n"}}, {{"read", 1}}}), "closed"},
      {"a long line", Json::array({{{"send", "220 " + std::string(5000, 'x')}}, {{"read", 1}}}),
       "the mail server sent a line that is too long | - | 0"},
      {"a line of 4,000 bytes", Json::array({{{"send", "220 " + std::string(4000, 'x') + "\r\n"}}}), "closed"},
      {"codes that differ", Json::array({{{"send", "220-a\r\n221 b\r\n"}}, {{"read", 1}}}), not_smtp},
      {"a bad separator", Json::array({{{"send", "220*a\r\n"}}, {{"read", 1}}}), not_smtp},
      {"not digits", Json::array({{{"send", "2x0 a\r\n"}}, {{"read", 1}}}), not_smtp},
      {"lines of three digits end replies",
       Json::array({{{"send", "220\r\n"}}, {{"read", 1}}, {{"send", "250\r\n"}}, {{"read", 1}}}),
       no_starttls},
      {"a 421 greeting", Json::array({{{"send", "421 busy\r\n"}}}), "421 busy | 421 | 1"},
      {"250 where 354 was expected",
       then(secure_steps(), then(to_data, Json::array({{{"send", "250 what\r\n"}}}))), "250 what | 250 | 0"},
      {"550 to MAIL FROM",
       then(secure_steps(), Json::array({{{"read", 1}}, {{"send", "550-first\x01\r\n550 second\r\n"}}})),
       "the mail server refused the sender address: 550 first second | 550 | 0"},
      {"452 to RCPT TO",
       then(secure_steps(), Json::array({{{"read", 1}},
                                         {{"send", "250 ok\r\n"}},
                                         {{"read", 1}},
                                         {{"send", "452 " + std::string(400, 'y') + "\r\n"}}})),
       "452 " + std::string(300, 'y') + " | 452 | 1"},
      {"close during DATA",
       then(secure_steps(), then(to_data, Json::array({{{"send", "354 go\r\n"}}, {{"read", 2}}}))), "closed"},
      {"stall after DATA",
       then(secure_steps(), then(to_data, Json::array({{{"send", "354 go\r\n"}}, {{"stall", true}}}))),
       "failed", std::chrono::milliseconds(300)},
      {"the whole exchange",
       then(secure_steps(),
            then(to_data, Json::array({{{"send", "354 go\r\n"}}, {{"read", 11}}, {{"send", "250 ok\r\n"}}}))),
       "sent"},
  };
  for (const auto& c : cases) {
    // The script's outer list is one entry per connection, so the steps are wrapped as the single
    // connection that the client makes.
    ScriptedSmtp peer(Json::array({c.steps}));
    ASSERT_NE(peer.port(), 0);
    MailSettings s = test::peer_mail_settings(peer.port());
    // Without a user name the client skips AUTH. With one, AUTH would use up the "read" step meant
    // for MAIL FROM and shift every later reply.
    s.username.reset();
    MailSetup setup = smtp_setup_for(s);
    // This must come after smtp_setup_for, which sets its own limit. The stall case uses 300 ms so
    // that the test doesn't wait long for a peer that never answers.
    setup.timeouts.io = c.io;
    auto session = open_smtp_session(setup);
    // Opening and sending can both fail, and a case doesn't say which. Both outcomes end up in
    // `sent`, so one comparison serves every script.
    MailResult<void> sent;
    if (session) {
      sent = smtp_send_message(*session, mail_to("a@example.com"));
    } else {
      sent = std::unexpected(session.error());
    }
    const std::string got = sent ? "sent" : describe(sent.error());
    if (c.error == "closed" || c.error == "failed") {
      // The peer's close may reach the client as an end or as a reset.
      EXPECT_TRUE(got == "the mail server closed the connection | - | 0" ||
                  got.starts_with("the connection to the mail server failed: "))
          << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
    if (!session) {
      // When no session opened, no sender address may have left the client, in the clear or
      // otherwise.
      for (const auto& line : peer.received(0)) EXPECT_FALSE(line.starts_with("MAIL")) << c.what;
    }
  }
}

TEST(SmtpClient, DataFraming) {
  // A period at the start of a line gets one more: ".a" becomes "..a" and "..c" becomes "...c".
  // The closing ".\r\n" follows directly because the text already ends its last line.
  EXPECT_EQ(smtp_data_block(".a\r\nb\r\n..c\r\n"), "..a\r\nb\r\n...c\r\n.\r\n");
  // A period after a bare line feed is doubled too, though the line feed itself is kept. Otherwise
  // a server that accepts bare line feeds could take it for the end of the message.
  EXPECT_EQ(smtp_data_block("x\n.\n"), "x\n..\n.\r\n");
  const std::vector<std::string> yes = {"STARTTLS", "starttls", "StartTLS"};
  // The keyword must match whole, in any letter case; a space on either side or a longer word
  // doesn't count as an offer.
  const std::vector<std::string> no = {"STARTTLS ", " STARTTLS", "STARTTLSX", "8BITMIME"};
  EXPECT_TRUE(ehlo_offers_starttls(yes));
  EXPECT_FALSE(ehlo_offers_starttls(no));
  // The four values sit on both sides of the range edges: 400 is the first temporary code, 599 the
  // last permanent one, and codes outside 400 to 599 say nothing about the message.
  EXPECT_EQ(mail_error_kind(399), MailErrorKind::unavailable);
  EXPECT_EQ(mail_error_kind(400), MailErrorKind::temporary);
  EXPECT_EQ(mail_error_kind(599), MailErrorKind::permanent);
  EXPECT_EQ(mail_error_kind(600), MailErrorKind::unavailable);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(SmtpClient, CredentialsNeverReachTheErrorText) {
  // The length is given because the literal starts with a NUL, and without it the string would be
  // empty. It counts 1 + 6 + 1 + 11 = 19 bytes: NUL, user name, NUL, password.
  const std::string token = base64_encode(std::string("\0mailer\0s3cret pass", 19));
  // The server repeats the token, the user name and the password over two reply lines, and each
  // must come out as [hidden]. The second EHLO reply in secure_steps lists no AUTH, yet the client
  // still signs in.
  ScriptedSmtp peer(Json::array(
      {then(secure_steps(),
            Json::array({{{"read", 1}},
                         {{"send", "535-you sent " + token + "\r\n535 as mailer with s3cret pass\r\n"}}}))}));
  auto session = open_smtp_session(smtp_setup_for(test::peer_mail_settings(peer.port())));
  ASSERT_FALSE(session);
  EXPECT_EQ(describe(session.error()),
            "the mail server refused the sign-in: 535 you sent [hidden] as [hidden] with [hidden] | 535 | 2");
  // The token travels on the AUTH line itself, without waiting for a challenge, and this confirms
  // that the script echoed exactly what was sent.
  EXPECT_EQ(peer.received(0).back(), "AUTH PLAIN " + token);
}

}  // namespace
}  // namespace qv
