// The PDF writer's text operations, pagination and file layout.
#include "jix-worker/src/sheets/pdf_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/tests/sheets/pdf_check.hpp"

namespace jix {
namespace {

using Lines = std::vector<std::string>;

// Tests the writer from single characters up to whole files. The first tests call the helpers for
// bytes, strings, wrapping and line layout directly; the pagination test feeds numbered blocks
// from `blocks_of` and compares page sizes. The last two build files with `assemble_pdf`, then
// look at the raw bytes and at what `pdf_check::Reader` gives back. Two sizes run through the
// expected values: 84 characters to a line and 48 body lines to a page.
TEST(PdfText, WinAnsiBytes) {
  const struct {
    char32_t c;
    int byte;  // -1: none
  } cases[] = {
      {U' ', 0x20},     {U'~', 0x7E},     {0x7F, -1},       {0x80, -1},       {0x9F, -1},   {0xA0, 0xA0},
      {U'é', 0xE9},     {0xFF, 0xFF},     {0x100, -1},      {U'€', 0x80},     {0x201A, 0x82}, {0x2026, 0x85},
      {0x017D, 0x8E},   {0x2018, 0x91},   {0x0178, 0x9F},   {0x017E, 0x9E},   {U'\t', -1},  {U'\n', -1},
      {U'\r', -1},      {0, -1},          {0x1F600, -1},    {0x2713, -1},
  };
  for (const auto& c : cases) {
    auto b = pdf_winansi_byte(c.c);
    EXPECT_EQ(b ? int(*b) : -1, c.byte) << std::hex << static_cast<unsigned>(c.c);
  }
  int mapped = 0;
  // Starts above 0xFF because the characters 0xA0 to 0xFF have their own value as byte. Of the 32
  // places, five have no character, which leaves 27.
  for (char32_t c = 0x100; c < 0x10000; ++c) mapped += pdf_winansi_byte(c).has_value();
  EXPECT_EQ(mapped, 27);  // the characters Windows-1252 places in 0x80 to 0x9F
}

TEST(PdfText, EscapeAndString) {
  const struct {
    std::string in, shown;
    std::size_t replaced;
    std::string literal;
  } cases[] = {
      {"plain", "plain", 0, "(plain)"},
      {"a\tb", "a    b", 0, "(a    b)"},
      {"\xE2\x9C\x93", "<U+2713>", 1, "(<U+2713>)"},
      {"\xF0\x9F\x98\x80 x", "<U+1F600> x", 1, "(<U+1F600> x)"},
      {"\r", "<U+000D>", 1, "(<U+000D>)"},
      {"(a\\b)", "(a\\b)", 0, "(\\(a\\\\b\\))"},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", 0, "(\\351\\200)"},
      {"\xC2\xA0", "\xC2\xA0", 0, "(\\240)"},
      {"\xFF", "<U+FFFD>", 1, "(<U+FFFD>)"},
      {"", "", 0, "()"},
  };
  // The two steps run in sequence, as the table shows: é and € pass the first unchanged and become
  // octal bytes in the second, 0xE9 as \351 and 0x80 as \200. A tab turns into four spaces without
  // counting as replaced, while a broken UTF-8 byte counts as one.
  for (const auto& c : cases) {
    EscapedText e = pdf_text_escape(c.in);
    EXPECT_EQ(e.text, c.shown) << c.in;
    EXPECT_EQ(e.replaced, c.replaced) << c.in;
    EXPECT_EQ(pdf_string(e.text), c.literal) << c.in;
  }
  // Characters without a byte that reach the string directly become question marks.
  EXPECT_EQ(pdf_string("\xE2\x9C\x93\n\t"), "(" + std::string(3, '?') + ")");
}

TEST(PdfText, CutAndWrap) {
  // Empty text still gives one empty line, so a caller has a line to print.
  EXPECT_EQ(cut_to_width("", 5), Lines{""});
  EXPECT_EQ(cut_to_width("abcdefg", 3), (Lines{"abc", "def", "g"}));
  // A width of 0 works like 1; otherwise the cutting could make no progress.
  EXPECT_EQ(cut_to_width("ab", 0), (Lines{"a", "b"}));
  EXPECT_EQ(cut_to_width("  a  ", 2), (Lines{"  ", "a ", " "}));
  // Widths count characters, not bytes: two é fill a width of 2 with four bytes.
  EXPECT_EQ(cut_to_width("\xC3\xA9\xC3\xA9\xC3\xA9", 2), (Lines{"\xC3\xA9\xC3\xA9", "\xC3\xA9"}));

  // Runs of spaces shrink to one and the outer ones go, so the text needs exactly 11 characters;
  // at 10 it breaks.
  EXPECT_EQ(wrap_words("  hello   world  ", 11), Lines{"hello world"});
  EXPECT_EQ(wrap_words("  hello   world  ", 10), (Lines{"hello", "world"}));
  EXPECT_EQ(wrap_words(std::string(25, 'x'), 10), (Lines{std::string(10, 'x'), std::string(10, 'x'), "xxxxx"}));
  EXPECT_EQ(wrap_words("", 10), Lines{""});
  EXPECT_EQ(wrap_words("    ", 10), Lines{""});
  // A word longer than the width starts on a line of its own and is cut there; "ab" isn't filled
  // up with its beginning, and "k" finds no room after the full "ghij".
  EXPECT_EQ(wrap_words("ab cdefghij k", 4), (Lines{"ab", "cdef", "ghij", "k"}));
  // The literal is split after \xA0 because the c that follows is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(wrap_words("a\tb\xC2\xA0" "c d", 80), (Lines{"a\tb\xC2\xA0" "c d"}));  // only U+0020 separates
  EXPECT_EQ(wrap_words("\xC3\xA9\xC3\xA9 \xC3\xA9", 4), Lines{"\xC3\xA9\xC3\xA9 \xC3\xA9"});
}

TEST(PdfText, LabelsAndSpreading) {
  auto lines = labelled_lines("Web", {"one", "two"});
  ASSERT_EQ(lines.size(), 2U);
  // Values start at column 12: two spaces, then the label padded to ten characters. Further lines
  // get 12 spaces instead.
  EXPECT_EQ(lines[0], SheetLine::normal("  Web       one"));
  EXPECT_EQ(lines[1], SheetLine::normal("            two"));
  // A label over ten characters is neither cut nor followed by a space, so the value moves right.
  EXPECT_EQ(labelled_lines("Ausstellerin", {"x"})[0].text, "  Ausstellerinx");
  EXPECT_EQ(labelled_lines("", {"x"})[0].text, "            x");
  EXPECT_EQ(labelled_lines("\xC3\x84nd", {"x"})[0].text, "  \xC3\x84nd       x");

  // 4 + 75 + 5 is 84, the number of Courier characters at 10 points, 6 points each, between x 54
  // and 558.
  EXPECT_EQ(spread_line("left", "right"), "left" + std::string(75, ' ') + "right");
  const std::string long_left(90, 'L');
  EXPECT_EQ(spread_line(long_left, "Page 1 of 2"), long_left + " Page 1 of 2");
  // The two parts alone fill the 84 characters, but one space always stays between them, so this
  // line is 85 long.
  EXPECT_EQ(spread_line(std::string(80, 'x'), "abcd"), std::string(80, 'x') + " abcd");
  EXPECT_EQ(spread_line("\xE2\x82\xAC", "x").size(), 84U + 2);  // counted as one character

  EXPECT_EQ(sheet_date("20240501-093000"), "2024-05-01 09:30");
  EXPECT_EQ(sheet_date("20240501-0930"), "2024-05-01 09:30");
  // A stamp that doesn't have the expected form comes back unchanged.
  EXPECT_EQ(sheet_date("20240501-093"), "20240501-093");
  EXPECT_EQ(sheet_date("2024050\xC3\xA9-093000"), "2024050\xC3\xA9-093000");
  EXPECT_EQ(sheet_date(""), "");
}

// Numbers the lines from 0 on across all blocks, so that a lost, doubled or swapped line shows up
// in the order check.
std::vector<SheetBlock> blocks_of(std::initializer_list<std::size_t> sizes) {
  std::vector<SheetBlock> blocks;
  int n = 0;
  for (std::size_t size : sizes) {
    SheetBlock b;
    for (std::size_t i = 0; i < size; ++i) b.push_back(SheetLine::normal(std::to_string(n++)));
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::vector<std::size_t> page_sizes(const std::vector<SheetPage>& pages) {
  std::vector<std::size_t> out;
  for (const auto& p : pages) out.push_back(p.size());
  return out;
}

TEST(PdfPages, BlocksStayTogetherWhenTheyFit) {
  using Sizes = std::vector<std::size_t>;
  EXPECT_EQ(page_sizes(paginate_lines({})), Sizes{0});
  // A block of 48 fits a page and moves there whole, leaving the first page with one line. One of
  // 49 fits nowhere, so it starts at once: 1 + 47 lines, then 2.
  EXPECT_EQ(page_sizes(paginate_lines(blocks_of({1, 48}))), (Sizes{1, 48}));
  EXPECT_EQ(page_sizes(paginate_lines(blocks_of({1, 49}))), (Sizes{48, 2}));
  EXPECT_EQ(page_sizes(paginate_lines(blocks_of({1, 47}))), Sizes{48});
  EXPECT_EQ(page_sizes(paginate_lines(blocks_of({48, 48, 100}))), (Sizes{48, 48, 48, 48, 4}));
  EXPECT_EQ(page_sizes(paginate_lines(blocks_of({0, 0}))), Sizes{0});
  // Lines keep their order across pages.
  auto pages = paginate_lines(blocks_of({30, 30, 60}));
  int expect = 0;
  for (const auto& p : pages) {
    for (const auto& l : p) EXPECT_EQ(l.text, std::to_string(expect++));
  }
}

TEST(PdfFileLayout, OnePage) {
  SheetPage page = {SheetLine::strong("Title (x)"), SheetLine::normal("  Web       a\\b"), SheetLine::blank(),
                    SheetLine::rule(), SheetLine::normal("")};
  PdfFile f = assemble_pdf({page}, "T\xC3\xA9", "Head", "1 card", "Foot", "20240501-093000");
  EXPECT_EQ(f.pages, 1U);
  const std::string& b = f.bytes;
  EXPECT_EQ(b.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15));
  EXPECT_EQ(b.substr(15, 10), "1 0 obj\n<<");
  // Size 8 is the free entry plus 7 objects, five fixed and two for the page. The header takes 15
  // bytes, so object 1 starts at 15.
  EXPECT_NE(b.find("xref\n0 8\n0000000000 65535 f \n0000000015 00000 n \n"), std::string::npos);
  EXPECT_NE(b.find("trailer\n<< /Size 8 /Root 1 0 R /Info 5 0 R >>\nstartxref\n"), std::string::npos);
  EXPECT_NE(b.find("<< /Title (T\\351) /Producer (Ondrel) /CreationDate (D:20240501093000) >>"), std::string::npos);
  EXPECT_NE(b.find("BT /F2 10 Tf 1 0 0 1 54 728.0 Tm (Head" + std::string(55, ' ') + "2024-05-01 09:30   1 card) Tj ET\n"
                   "0.5 w 54 718.5 m 558 718.5 l S\n"
                   "BT /F2 10 Tf 1 0 0 1 54 702.0 Tm (Title \\(x\\)) Tj ET\n"
                   "BT /F1 10 Tf 1 0 0 1 54 689.0 Tm (  Web       a\\\\b) Tj ET\n"
                   "0.5 w 54 666.5 m 558 666.5 l S\n"
                   "BT /F1 10 Tf 1 0 0 1 54 650.0 Tm () Tj ET\n"
                   "BT /F1 10 Tf 1 0 0 1 54 65.0 Tm (Foot"),
            std::string::npos);
  EXPECT_NE(b.find("Page 1 of 1) Tj ET\nendstream\nendobj\n"), std::string::npos);
  EXPECT_TRUE(b.ends_with("\n%%EOF\n"));

  pdf_check::Reader reader(b);
  auto parsed = reader.read();
  ASSERT_TRUE(parsed) << reader.error();
  ASSERT_EQ(parsed->pages.size(), 1U);
  EXPECT_EQ(parsed->rules[0], (std::vector<int>{1, 5}));
  EXPECT_EQ(parsed->pages[0].back().line, 51);
}

TEST(PdfFileLayout, ManyPages) {
  std::vector<SheetBlock> blocks = blocks_of({40, 40, 40});
  // Two blocks of 40 exceed 48 lines, so each gets its own page. The stamp isn't a date: the head
  // shows it as it is, and the creation date keeps no digits.
  PdfFile f = assemble_pdf(paginate_lines(blocks), "t", "Head", "3 things", std::string(90, 'F'), "short");
  EXPECT_EQ(f.pages, 3U);
  pdf_check::Reader reader(f.bytes);
  auto parsed = reader.read();
  ASSERT_TRUE(parsed) << reader.error();
  ASSERT_EQ(parsed->pages.size(), 3U);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& lines = parsed->pages[k];
    EXPECT_EQ(lines.front(), (pdf_check::TextLine{0, true, "Head" + std::string(64, ' ') + "short   3 things"}));
    EXPECT_EQ(lines.back(), (pdf_check::TextLine{51, false, std::string(90, 'F') + " Page " + std::to_string(k + 1) +
                                                                " of 3"}));
    EXPECT_EQ(lines[lines.size() - 2].line, 41);  // the page's last body line; 42 to 50 stay blank
  }
  EXPECT_NE(f.bytes.find("/Kids [ 6 0 R 8 0 R 10 0 R ] /Count 3"), std::string::npos);
  EXPECT_NE(f.bytes.find("/CreationDate (D:) >>"), std::string::npos);
}

}  // namespace
}  // namespace jix
