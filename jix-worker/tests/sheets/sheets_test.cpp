// The lost-wallet and passwords sheets, from records to the lines that come out of the file.
#include "jix-worker/src/sheets/sheets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/tests/sheets/pdf_check.hpp"

namespace jix {
namespace {

using Lines = std::vector<std::string>;
using qv::Json;

// Builds wallet and passwords sheets from JSON records and compares them with the text read back
// from the finished PDF, so layout, escaping and pagination are covered too. `body_lines` is the
// shared path: it parses the file, checks head and foot, and flattens all pages into one list of
// marked lines. `wallet_lines` and `password_lines` put the matching writer and foot text in front
// of it. Counts and titles are looked up in the raw bytes instead, since the list leaves out the
// head.
const char* kStamp = "20240501-093000";

// The body lines of every page in order: "*" before a bold line, "---" for a rule; the head and
// foot lines are checked once here and left out.
Lines body_lines(const PdfFile& file, std::string_view foot) {
  pdf_check::Reader reader(file.bytes);
  auto parsed = reader.read();
  EXPECT_TRUE(parsed) << reader.error();
  // EXPECT_TRUE doesn't end the function, so without this return a file that can't be read would
  // be dereferenced below.
  if (!parsed) return {};
  EXPECT_EQ(parsed->pages.size(), file.pages);
  Lines out;
  for (std::size_t k = 0; k < parsed->pages.size(); ++k) {
    const auto& text = parsed->pages[k];
    const auto& rules = parsed->rules[k];
    EXPECT_EQ(text.back().line, 51);
    EXPECT_TRUE(text.back().text.starts_with(foot));
    EXPECT_TRUE(text.back().text.ends_with("Page " + std::to_string(k + 1) + " of " + std::to_string(file.pages)));
    EXPECT_EQ(text.front().line, 0);
    EXPECT_TRUE(text.front().bold);
    EXPECT_EQ(rules.front(), 1);
    std::size_t t = 1;
    std::size_t r = 1;
    // Merges the two lists by line number. A line found in neither is blank and adds nothing, so
    // the expected lists don't show blank lines.
    for (int line = 2; line <= 50; ++line) {
      if (t < text.size() && text[t].line == line) {
        EXPECT_LE(line, 49) << "line 50 stays blank";
        out.push_back((text[t].bold ? "*" : "") + text[t].text);
        ++t;
      } else if (r < rules.size() && rules[r] == line) {
        out.push_back("---");
        ++r;
      }
    }
  }
  return out;
}

// The foot text is what a sheet with cards carries; tests that call `body_lines` themselves give a
// shorter start of it.
Lines wallet_lines(const Json& cards) {
  return body_lines(write_wallet_sheet(cards, kStamp), "No card numbers are on this sheet.");
}

// With a phone number the "If lost" line stands before "Web"; this one, for a card without a
// number, comes after it.
const std::string kNoPhone = "  If lost   (no number to call is recorded for this card)";

TEST(WalletSheet, Cards) {
  const struct {
    const char* name;
    // The first card also has a cvc and a pin. Neither is in its expected lines, and since whole
    // lists are compared, printing one would fail the test.
    Json card;
    // The heading falls back from nickname to issuer to network to "(card)". "Ending" takes the
    // last four bytes and is dropped if they begin inside a character: in é456 they would start
    // with the second byte of é, while in 12é4 they are 2é4. The expiry is cut the same way,
    // 2029-12 to 12/29, and left out when its length is wrong.
    Lines lines;
  } cases[] = {
      {"full debit card",
       {{"nickname", " Everyday "}, {"issuer", "Bank"}, {"network", "Visa"}, {"kind", "debit"},
        {"number", "4111111111111111"}, {"holder", "A. Person"}, {"expires", "2029-12"}, {"phone", "+1 555 0100"},
        {"url", "https://bank.test"}, {"cvc", "123"}, {"pin", "9999"}},
       {"*Everyday", "  Type      Debit", "  Issuer    Bank, Visa", "  Ending    1111", "  Holder    A. Person",
        "  Expires   12/29", "  If lost   +1 555 0100", "  Web       https://bank.test", "---"}},
      {"credit card without phone", {{"issuer", "Bank"}, {"kind", "credit"}, {"url", "u"}},
       {"*Bank", "  Issuer    Bank", "  Web       u", kNoPhone, "---"}},
      {"nothing at all", Json::object(), {"*(card)", kNoPhone, "---"}},
      {"network only", {{"network", "Visa"}, {"kind", "Debit"}}, {"*Visa", "  Issuer    Visa", kNoPhone, "---"}},
      {"short number, bad expiry", {{"number", "123"}, {"expires", "2029-1"}, {"phone", "1"}},
       {"*(card)", "  Ending    123", "  If lost   1", "---"}},
      {"number cut inside a character", {{"number", "\xC3\xA9" "456"}, {"phone", "1"}},
       {"*(card)", "  If lost   1", "---"}},
      {"number ending in a whole character", {{"number", "12\xC3\xA9" "4"}, {"phone", "1"}},
       {"*(card)", "  Ending    2\xC3\xA9" "4", "  If lost   1", "---"}},
      {"expiry cut inside a character", {{"expires", "2\xC3\xA9" "0-12"}, {"phone", "1"}},
       {"*(card)", "  If lost   1", "---"}},
      {"expiry of whole characters", {{"expires", "20\xC3\xA9-12"}, {"phone", "1"}},
       {"*(card)", "  Expires   12/\xC3\xA9", "  If lost   1", "---"}},
      {"break in the nickname, unprintable values", {{"nickname", "My\r\ncard"}, {"holder", "\xE2\x9C\x93 Me"}, {"phone", "1"}},
       {"*My card", "  Holder    <U+2713> Me", "  If lost   1", "---"}},
      {"values that aren't strings", {{"nickname", 5}, {"issuer", nullptr}, {"phone", Json::array()}},
       {"*(card)", kNoPhone, "---"}},
  };
  for (const auto& c : cases) {
    // Each card is written alone in a list, so one case can't hide another's lines.
    EXPECT_EQ(wallet_lines(Json::array({c.card})), c.lines) << c.name;
  }
}

TEST(WalletSheet, ClosedCardsAndCounts) {
  // Only the exact text "closed" leaves a card out. "Closed" and " closed" don't match, so two of
  // the three are printed and counted.
  Json cards = Json::array({{{"nickname", "Gone"}, {"status", "closed"}},
                            {{"nickname", "Kept"}, {"status", "Closed"}, {"phone", "1"}},
                            {{"nickname", "Also"}, {"status", " closed"}, {"phone", "2"}}});
  PdfFile f = write_wallet_sheet(cards, kStamp);
  EXPECT_EQ(body_lines(f, "No card"), (Lines{"*Kept", "  If lost   1", "---", "*Also", "  If lost   2", "---"}));
  EXPECT_NE(f.bytes.find("2024-05-01 09:30   2 cards) Tj ET"), std::string::npos);
  EXPECT_NE(f.bytes.find("/Title (Ondrel lost-wallet sheet)"), std::string::npos);

  // An empty list, a list with only closed cards and a value that isn't a list all give the same
  // sheet: one page, one sentence, no rule.
  for (const Json& none : {Json::array(), Json::array({{{"status", "closed"}}}), Json("not a list")}) {
    PdfFile empty = write_wallet_sheet(none, kStamp);
    EXPECT_EQ(empty.pages, 1U);
    EXPECT_EQ(body_lines(empty, "No card"), Lines{"No cards are stored."});
    EXPECT_NE(empty.bytes.find("   0 cards) Tj ET"), std::string::npos);
  }
  // The count has a singular. The head's 52 characters, 7 spaces and 25 characters of date and
  // count add up to 84.
  PdfFile one = write_wallet_sheet(Json::array({{{"phone", "1"}}}), kStamp);
  EXPECT_NE(one.bytes.find("If your wallet is lost: your cards, and whom to call" + std::string(7, ' ') +
                           "2024-05-01 09:30   1 card) Tj ET"),
            std::string::npos);
}

TEST(WalletSheet, LongCardsFlowOverPages) {
  // A block that fits is never split; a block over 48 lines flows on.
  Json cards = Json::array();
  for (int i = 0; i < 9; ++i) cards.push_back({{"nickname", "Card " + std::to_string(i)}, {"phone", "1"}});
  std::string words;
  // A value has 84 - 12 = 72 characters, so two words of 70 can't share a line and the 60 words
  // make 60 lines.
  for (int i = 0; i < 60; ++i) words += std::string(70, 'w') + " ";
  cards.push_back({{"nickname", "Huge"}, {"url", words}, {"phone", "1"}});
  PdfFile f = write_wallet_sheet(cards, kStamp);
  // The nine small cards give 27 lines and the large one 63; these 90 fit into the 96 of two pages
  // only because the large card starts right after the small ones.
  EXPECT_EQ(f.pages, 2U);
  Lines lines = body_lines(f, "No card");
  // Ends the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(lines.size(), 9U * 3 + 1 + 60 + 1 + 1);
  EXPECT_EQ(lines[27], "*Huge");
  EXPECT_EQ(lines[28], "  If lost   1");
  EXPECT_EQ(lines[29], "  Web       " + std::string(70, 'w'));
  EXPECT_EQ(lines[30], "            " + std::string(70, 'w'));
}

// `with_codes`, if given, receives the number of entries in which something was shown as
// <U+number>.
Lines password_lines(const Json& entries, std::size_t* with_codes = nullptr) {
  PasswordsSheet s = write_passwords_sheet(entries, kStamp);
  if (with_codes) *with_codes = s.entries_with_codes;
  return body_lines(s.file, "NOT ENCRYPTED.");
}

TEST(PasswordsSheet, Entries) {
  // A password of 100 characters is cut at the value width of 72, which leaves these 28 for the
  // second line.
  const std::string tail100 = std::string(28, 'p');
  const struct {
    const char* name;
    Json entry;
    // The site goes before the title unless the title already holds it, whatever the case: "SHOP"
    // is found in "Shop mail". Kinds must match exactly, so " pin" gets the plain "Password"
    // label. A lone carriage return breaks a line in notes, but in recovery codes it is printed as
    // <U+000D>.
    Lines lines;
    // Counts entries, not characters: two emoji in one password still give 1.
    std::size_t codes;
  } cases[] = {
      {"site before the title", {{"title", "Mail"}, {"on_site", "Shop"}, {"password", "pw"}},
       {"*Shop: Mail", "  Password  pw", "---"}, 0},
      {"title holding the site", {{"title", "Shop mail"}, {"on_site", "SHOP"}, {"password", "pw"}},
       {"*Shop mail", "  Password  pw", "---"}, 0},
      {"no title", {{"password", "pw"}, {"title", "  "}}, {"*(no title)", "  Password  pw", "---"}, 0},
      {"site only", {{"on_site", "Shop"}}, {"*Shop:", "---"}, 0},
      {"all rows and kinds",
       {{"title", "T"}, {"username", " me "}, {"password", "x"}, {"kind", "pin"}, {"url", "https://a.test"},
        {"expires", "2030-01-01"}, {"tags", Json::array({"a", 3, "b"})}, {"notes", "line 1\r\n\r\nline 3\r"}},
       {"*T", "  User       me ", "  PIN       x", "  Web       https://a.test", "  Expires   2030-01-01",
        "  Tags      a, b", "  Notes     line 1", "            ", "            line 3", "            ", "---"},
       0},
      {"recovery codes", {{"title", "R"}, {"kind", "recovery"}, {"password", "aaa\r\nbbb\n\nc\rc\n"}},
       {"*R", "  Codes     aaa", "            bbb", "            ", "            c<U+000D>c", "            ",
        "            1 character here can't be printed and is shown as <U+number>. See the",
        "            entry in Ondrel.", "---"},
       1},
      {"kinds", {{"title", "K"}, {"kind", "api_key"}, {"password", "k"}}, {"*K", "  API key   k", "---"}, 0},
      {"key kind", {{"title", "K"}, {"kind", "key"}, {"password", "k"}}, {"*K", "  Key       k", "---"}, 0},
      {"other kind", {{"title", "K"}, {"kind", " pin"}, {"password", "k"}}, {"*K", "  Password  k", "---"}, 0},
      {"leading spaces", {{"title", "S"}, {"password", "  ab"}},
       {"*S", "  Password    ab", "            Mind the spaces in this password: 2 before, 0 after.", "---"}, 0},
      {"double space inside", {{"title", "S"}, {"password", "a  b"}},
       {"*S", "  Password  a  b",
        "            Mind the spaces in this password: 0 before, 0 after, and two or more",
        "            together inside.", "---"},
       0},
      {"spaces only", {{"title", "S"}, {"password", "   "}},
       {"*S", "  Password     ", "            Mind the spaces in this password: 3 before, 3 after.", "---"}, 0},
      {"tab and emoji", {{"title", "E"}, {"password", "a\tb\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
       {"*E", "  Password  a    b<U+1F600><U+1F600>",
        "            2 characters here can't be printed and are shown as <U+number>. See the",
        "            entry in Ondrel.", "---"},
       1},
      {"long password", {{"title", "L"}, {"password", std::string(72, 'p') + tail100}},
       {"*L", "  Password  " + std::string(72, 'p'), "            " + tail100, "---"}, 0},
      {"white-space notes", {{"title", "N"}, {"notes", " \r\n\t\n "}}, {"*N", "---"}, 0},
      {"non-string values", {{"title", 7}, {"password", 7}, {"tags", "a"}, {"notes", Json::array()}},
       {"*(no title)", "---"}, 0},
  };
  for (const auto& c : cases) {
    // No case expects 99, so a count that is never written fails the comparison.
    std::size_t codes = 99;
    EXPECT_EQ(password_lines(Json::array({c.entry}), &codes), c.lines) << c.name;
    EXPECT_EQ(codes, c.codes) << c.name;
  }
}

TEST(PasswordsSheet, CountsAndEmpty) {
  std::size_t codes = 0;
  Json entries = Json::array({{{"title", "\xE2\x9C\x93"}}, {{"title", "b"}}, {{"title", "c \xE2\x9C\x93"}}});
  PasswordsSheet s = write_passwords_sheet(entries, kStamp);
  // Titles count as well: the first and third hold a character that can't be printed.
  EXPECT_EQ(s.entries_with_codes, 2U);
  EXPECT_NE(s.file.bytes.find("Ondrel passwords" + std::string(40, ' ') + "2024-05-01 09:30   3 entries) Tj ET"),
            std::string::npos);
  EXPECT_NE(s.file.bytes.find("/Title (Ondrel passwords)"), std::string::npos);

  EXPECT_EQ(password_lines(Json::array(), &codes), Lines{"No passwords are stored."});
  PasswordsSheet empty = write_passwords_sheet(Json::array(), kStamp);
  EXPECT_EQ(empty.file.pages, 1U);
  EXPECT_NE(empty.file.bytes.find("   0 entries) Tj ET"), std::string::npos);
  // An object without fields is still an entry: it is printed and counted, here in the singular.
  PasswordsSheet one = write_passwords_sheet(Json::array({Json::object()}), kStamp);
  EXPECT_NE(one.file.bytes.find("   1 entry) Tj ET"), std::string::npos);
}

}  // namespace
}  // namespace jix
