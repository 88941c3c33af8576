// The message checks at each rule's boundary, the header text encoder read back by python3's
// email package, and the builder's exact bytes at fixed times.
#include "qvserver/src/mail/mail_message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv-worker/src/lib/base64.hpp"

namespace qv {
namespace {

// A message that passes every check, with neither reply-to nor sender name; the tests change
// single fields of it, so a refusal can only come from the change.
OutgoingMail good() {
  return {"to@example.com", "Hello", "Body", std::nullopt, std::nullopt};
}

// Runs a python3 program with `input` in a file named by its first argument; its output.
std::string python(const std::string& program, const std::string& input) {
  // The folder is named by process id, so test processes running side by side don't share it.
  // Calls within one process do reuse the name, one after the other.
  const auto dir = std::filesystem::temp_directory_path() / ("qv-mail-msg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // python3 starts.
  std::ofstream(dir / "prog.py") << program;
  // Binary mode keeps the CR LF pairs under test from being translated.
  std::ofstream(dir / "in", std::ios::binary) << input;
  const std::string command =
      std::string(QV_PYTHON3) + " " + (dir / "prog.py").string() + " " + (dir / "in").string();
  std::string out;
  // If the pipe can't be opened the output stays empty, which the callers' comparisons with
  // non-empty text then report.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Only after pclose has waited for the program, which reads both files from this folder.
  std::filesystem::remove_all(dir);
  return out;
}

TEST(MailMessageCheck, RulesInOrderAtTheirBoundaries) {
  const std::string name_error =
      "the sender's name has a line break or control character, or more than 100 characters";
  const std::string subject_error =
      "the subject is empty, has a line break or control character, or more than 250 characters";
  const std::string body_error = "the body is empty or larger than 200000 bytes";
  // 250 characters in 750 bytes pass as a subject, which shows that the limit counts characters; a
  // byte count would refuse them.
  std::string cjk250;
  for (int i = 0; i < 250; ++i) cjk250 += "\xE6\xBC\xA2";  // 漢: 750 bytes, 250 characters
  // 200 bytes but 100 characters, just at the name's limit; one more "x" makes 101 and is refused.
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";  // é
  struct Case {
    const char* what;
    OutgoingMail mail;
    std::string error;  // empty: passes
  };
  // Builds a case from a fresh good() with one change applied, so no case sees another's edits.
  auto with = [](auto change) {
    OutgoingMail m = good();
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"good", good(), ""},
      {"recipient without a period", with([](auto& m) { m.recipient = "a@localhost"; }),
       "the recipient isn't a well-formed address"},
      {"recipient first", with([](auto& m) {
         // Two rules are broken at once; the expected error is the recipient's, so the recipient
         // is judged before the subject.
         m.recipient = "x";
         m.subject = "";
       }),
       "the recipient isn't a well-formed address"},
      {"reply-to", with([](auto& m) { m.reply_to = "a@@b.c"; }), "the reply-to isn't a well-formed address"},
      {"name of 100 characters", with([&](auto& m) { m.sender_name = e100; }), ""},
      {"name of 101 characters", with([&](auto& m) { m.sender_name = e100 + "x"; }), name_error},
      {"name with a tab", with([](auto& m) { m.sender_name = "a\tb"; }), name_error},
      {"name with U+0085", with([](auto& m) { m.sender_name = "a\xC2\x85"; }), name_error},
      {"name with U+00A0", with([](auto& m) {
         // U+00A0 is the first character past the C1 controls, U+0080 to U+009F, so it passes
         // where U+0085 doesn't. The literal is split because "\xA0b" would be read as one longer
         // hex escape.
         m.sender_name =
             "a\xC2\xA0"
             "b";
       }),
       ""},
      {"empty name", with([](auto& m) { m.sender_name = ""; }), ""},
      {"subject of spaces", with([](auto& m) { m.subject = "   "; }), subject_error},
      {"subject with DEL", with([](auto& m) { m.subject = "a\x7F"; }), subject_error},
      {"subject with LF", with([](auto& m) { m.subject = "a\nb"; }), subject_error},
      {"250 CJK characters", with([&](auto& m) { m.subject = cjk250; }), ""},
      {"251 characters", with([&](auto& m) { m.subject = std::string(251, 'a'); }), subject_error},
      {"body of one space", with([](auto& m) { m.body = " "; }), ""},
      {"empty body", with([](auto& m) { m.body = ""; }), body_error},
      {"body of 200000 bytes", with([](auto& m) { m.body = std::string(200000, 'x'); }), ""},
      {"body of 200001 bytes", with([](auto& m) { m.body = std::string(200001, 'x'); }), body_error},
  };
  for (const auto& c : cases) {
    const auto r = check_outbox_message(c.mail);
    // A pass becomes the empty string, so passing and refused cases compare the same way, down to
    // the error's exact words.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
  }
}

TEST(MailMessageHeader, EncodedWordsDecodeBack) {
  // Plain ASCII comes back unchanged and unfolded, even at over 200 characters.
  EXPECT_EQ(encode_header_text("Plain text, however long it is: " + std::string(200, 'x')),
            "Plain text, however long it is: " + std::string(200, 'x'));
  // "=?" forces encoding even in ASCII text, since a reader could take it for the start of an
  // encoded word.
  EXPECT_EQ(encode_header_text("a =? b"), "=?UTF-8?B?" + base64_encode(std::string("a =? b")) + "?=");
  // Neither text fits one word: 20 characters of three bytes split as 45 + 15 bytes, and 13 of
  // four bytes as 44 + 8, since a twelfth would reach 48.
  std::string cjk, emoji;
  for (int i = 0; i < 20; ++i) cjk += "\xE6\xBC\xA2";
  for (int i = 0; i < 13; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::vector<std::string> texts = {
      "caf\xC3\xA9 " + std::string(60, 'a'),
      "=?UTF-8?B?x?=",
      cjk,
      emoji,
      std::string(44, 'a') +
          "\xC3\xA9"
          "b",
  };
  for (const auto& t : texts) {
    const std::string encoded = encode_header_text(t);
    // Every word holds whole characters of at most 45 bytes; lines are joined by CR LF SP.
    std::size_t pos = 0;
    while (pos < encoded.size()) {
      auto end = encoded.find("\r\n ", pos);
      if (end == std::string::npos) end = encoded.size();
      const std::string word = encoded.substr(pos, end - pos);
      ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
      // The prefix takes 10 characters and the closing "?=" takes 2, hence the 12. At most 45
      // bytes become 60 base64 characters, so a word has at most 72, within RFC 2047's limit of
      // 75.
      const auto bytes = base64_decode(word.substr(10, word.size() - 12));
      ASSERT_TRUE(bytes);
      EXPECT_LE(bytes->size(), 45u);
      // Steps over the three bytes of CR LF SP, or stops at the end after the last word.
      pos = end == encoded.size() ? end : end + 3;
    }
    // decode_header gives bytes with a charset for encoded words and may give plain str otherwise,
    // so the program decodes only the parts that name a charset.
    const std::string decoded = python(
        "import sys, email.header\n"
        "raw = open(sys.argv[1], 'rb').read().decode()\n"
        "out = ''.join(p.decode(c) if c else p for p, c in email.header.decode_header(raw))\n"
        "sys.stdout.buffer.write(out.encode())\n",
        encoded);
    EXPECT_EQ(decoded, t) << encoded;
  }
  // The cut: 44 ASCII bytes and a two-byte character don't fit in 45.
  EXPECT_EQ(encode_header_text(std::string(44, 'a') + "\xC3\xA9"),
            "=?UTF-8?B?" + base64_encode(std::string(44, 'a')) + "?=\r\n =?UTF-8?B?" +
                base64_encode(std::string("\xC3\xA9")) + "?=");
  // Sixteen characters, 48 bytes: fifteen fill the first word to exactly 45 and the last one needs
  // a second word.
  std::string fifteen;
  for (int i = 0; i < 16; ++i) fifteen += "\xE6\xBC\xA2";
  EXPECT_EQ(encode_header_text(fifteen), "=?UTF-8?B?" + base64_encode(fifteen.substr(0, 45)) +
                                             "?=\r\n =?UTF-8?B?" + base64_encode(fifteen.substr(45)) + "?=");
}

TEST(MailMessageBuild, ExactBytesAtAFixedTime) {
  using namespace std::chrono;
  OutgoingMail m = good();
  // The outer spaces are dropped, and the quotes and the backslash are escaped inside the quoted
  // name.
  m.sender_name = " Shop \"Best\" \\ Co ";
  m.reply_to = "help@example.com";
  m.subject = "  Your order  ";
  // One line end of each kind, CR LF, lone CR and lone LF; each becomes a single CR LF before the
  // base64 step.
  m.body = "line1\r\nline2\rline3\n.dot";
  // The 999 milliseconds must be cut off, not rounded: the Date says 14:03:09.
  const auto t = sys_days{year{2026} / 3 / 5} + hours{14} + minutes{3} + seconds{9} + milliseconds{999};
  auto built = build_mail_message("shop@example.com", "mail.example.com", m, t);
  ASSERT_TRUE(built) << built.error();
  const std::string text = *built;
  // "Message-ID: <" is 13 characters long. The id is read from the result and put into the
  // expected text, so only its form is fixed: 32 lowercase hex digits.
  const auto id_at = text.find("Message-ID: <") + 13;
  const std::string id = text.substr(id_at, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text,
            "Date: Thu, 5 Mar 2026 14:03:09 +0000\r\n"
            "From: \"Shop \\\"Best\\\" \\\\ Co\" <shop@example.com>\r\n"
            "To: <to@example.com>\r\n"
            "Reply-To: <help@example.com>\r\n"
            "Subject: Your order\r\n"
            "Message-ID: <" +
                id +
                "@mail.example.com>\r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Auto-Submitted: auto-generated\r\n"
                "\r\n" +
                base64_encode(std::string("line1\r\nline2\r\nline3\r\n.dot")) + "\r\n");

  // The weekday across a week from a Sunday, the day without a zero.
  const char* days[] = {"Sun, 1 Jan 2023", "Mon, 2 Jan 2023", "Tue, 3 Jan 2023", "Wed, 4 Jan 2023",
                        "Thu, 5 Jan 2023", "Fri, 6 Jan 2023", "Sat, 7 Jan 2023"};
  for (int d = 0; d < 7; ++d) {
    auto b = build_mail_message("a@b.cd", "h", good(), sys_days{year{2023} / 1 / (d + 1)});
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->starts_with(std::string("Date: ") + days[d] + " 00:00:00 +0000\r\n")) << *b;
  }
  auto epoch = build_mail_message("a@b.cd", "h", good(), system_clock::time_point{});
  EXPECT_TRUE(epoch->starts_with("Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n"));
  auto leap =
      build_mail_message("a@b.cd", "h", good(), sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59});
  EXPECT_TRUE(leap->starts_with("Date: Thu, 29 Feb 2024 23:59:00 +0000\r\n"));
}

TEST(MailMessageBuild, NamesEncodedOrLeftOutAndParsedByPython) {
  using namespace std::chrono;
  OutgoingMail m = good();
  // A name of spaces only counts as no name, so From holds the bare address without quotes.
  m.sender_name = "   ";
  m.subject = "R\xC3\xA9sum\xC3\xA9 " + std::string(60, 'x');
  // With its LF made CR LF the body is 104 bytes, or 140 base64 characters: one full line of 76
  // and one of 64.
  m.body = std::string(100, 'b') + "\n\xC3\xA9";
  auto built = build_mail_message("s@example.com", "h.example", m, sys_days{year{2026} / 1 / 1});
  ASSERT_TRUE(built);
  EXPECT_NE(built->find("\r\nFrom: <s@example.com>\r\n"), std::string::npos);
  EXPECT_EQ(built->find("Reply-To"), std::string::npos);
  // Base64 lines of 76 characters.
  const auto body_at = built->find("\r\n\r\n") + 4;
  EXPECT_EQ(built->find("\r\n", body_at) - body_at, 76u);

  m.sender_name = "Jos\xC3\xA9";
  built = build_mail_message("s@example.com", "h.example", m, sys_days{year{2026} / 1 / 1});
  ASSERT_TRUE(built);
  EXPECT_NE(
      built->find("From: =?UTF-8?B?" + base64_encode(std::string("Jos\xC3\xA9")) + "?= <s@example.com>"),
      std::string::npos);
  // An independent parser reads the message back: the header names in order, the decoded From and
  // Subject, and the body with base64 and charset undone.
  const std::string parsed = python(
      "import sys, email, email.policy\n"
      "msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
      "out = '|'.join(msg.keys()) + '\\n' + str(msg['From']) + '\\n' + str(msg['Subject']) + '\\n'\n"
      "out += msg.get_content()\n"
      "sys.stdout.buffer.write(out.encode())\n",
      *built);
  EXPECT_EQ(
      parsed,
      "Date|From|To|Subject|Message-ID|MIME-Version|Content-Type|Content-Transfer-Encoding|Auto-Submitted\n"
      "Jos\xC3\xA9 <s@example.com>\n" +
          m.subject + "\n" + std::string(100, 'b') + "\r\n\xC3\xA9");  // line ends made CR LF
}

TEST(MailMessageBuild, RefusesWhatTheCheckRefuses) {
  using namespace std::chrono;
  OutgoingMail m = good();
  // Written out as it stands, this subject would end its line and add a Bcc field. The builder
  // returns the check's own error instead of a message.
  m.subject = "a\r\nBcc: x@y.z";
  const auto built = build_mail_message("s@example.com", "h", m, system_clock::now());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(),
            "the subject is empty, has a line break or control character, or more than 250 characters");
}

}  // namespace
}  // namespace qv
