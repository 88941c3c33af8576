/*
 * Turns blocks of text lines into the bytes of a PDF held in one string. paginate_lines spreads
 * the blocks over pages; assemble_pdf frames each page with a head, a rule and a foot, has
 * page_content turn its lines into drawing operators, and appends the results as numbered objects
 * to a PdfBuffer. The cross-reference table comes last, from the offsets that buffer collected.
 * Widths are counted in code points, which match printed columns once pdf_text_escape has left
 * only characters with a WinAnsi byte.
 */
#include "jix-worker/src/sheets/pdf_writer.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "jix-worker/src/app/shared_ops.hpp"

namespace jix {

namespace {

// Windows-1252's characters at 0x80 to 0x9F; 0 marks the five bytes it leaves unused.
constexpr std::array<char32_t, 32> kHighBytes = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr int kFontSize = 10;
constexpr int kLeft = 54;
// The text width is 558 - 54 = 504 points, exactly 84 Courier characters (kSheetLineChars) of 6
// points each at size 10. A change of font size or margin has to change that count too.
constexpr int kRight = 558;
constexpr float kTopBaseline = 728.0F;
constexpr float kLinePitch = 13.0F;
constexpr float kRuleRise = 3.5F;
// Head line, rule and 48 body lines make 50, so even a full page gets one blank line before the
// foot, whose baseline is 728 - 13 * 51 = 65.
constexpr std::size_t kLinesBeforeFoot = 51;
constexpr std::size_t kLabelWidth = 10;

std::size_t length(std::string_view text) {
  return utf8_code_points(text).size();
}

std::string num(std::size_t n) {
  return std::to_string(n);
}

// A y position with exactly one decimal; to_chars follows no locale.
std::string one_decimal(float v) {
  std::array<char, 32> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1);
  return std::string(buf.data(), r.ptr);
}

// `v` in base `base`, upper-case, left-padded with zeros to `width` digits.
std::string digits(std::uint64_t v, int base, std::size_t width) {
  std::array<char, 16> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, base);
  std::string out(buf.data(), r.ptr);
  for (char& c : out) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

}  // namespace

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    // U8_NEXT moves i forward itself and sets c negative for ill-formed input, so the loop needs
    // no step of its own and still ends on broken text.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_from_code_points(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) {
    std::array<std::uint8_t, 4> buf{};
    std::int32_t len = 0;
    // The unsafe macro checks nothing, so every value has to be a real code point, as those from
    // utf8_code_points are.
    U8_APPEND_UNSAFE(buf.data(), len, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(len));
  }
  return out;
}

std::optional<std::uint8_t> pdf_winansi_byte(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint8_t>(c);
  // Zero has to leave before the search: it would match the first unused slot and come back as
  // 0x81.
  if (c == 0) return std::nullopt;
  // A slot's index is the byte's distance from 0x80: U+2013 sits at index 22 and gives 0x96.
  for (std::size_t i = 0; i < kHighBytes.size(); ++i) {
    if (kHighBytes[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  }
  return std::nullopt;
}

EscapedText pdf_text_escape(std::string_view text) {
  EscapedText out;
  std::u32string shown;
  for (char32_t c : utf8_code_points(text)) {
    if (c == U'\t') {
      shown.append(U"    ");
    } else if (pdf_winansi_byte(c)) {
      shown.push_back(c);
    } else {
      // A line feed has no byte either and would become "<U+000A>", so callers that want breaks as
      // spaces or as separate lines deal with them first.
      const std::string code = "<U+" + digits(static_cast<std::uint32_t>(c), 16, 4) + ">";
      shown.append(code.begin(), code.end());
      ++out.replaced;
    }
  }
  out.text = utf8_from_code_points(shown);
  return out;
}

std::string pdf_string(std::string_view text) {
  std::string out = "(";
  for (char32_t c : utf8_code_points(text)) {
    const std::uint8_t b = pdf_winansi_byte(c).value_or('?');
    if (b == '(' || b == ')' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20 || b > 0x7E) {
      // All three octal digits are written, or a digit next in the text could be read as part of
      // the escape. U+00E9 is byte 233 and becomes \351.
      out += '\\' + digits(b, 8, 3);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(')');
  return out;
}

std::vector<std::string> cut_to_width(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  const std::u32string points = utf8_code_points(text);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  // The body runs once even for empty text and gives one empty piece, so a blank line keeps its
  // place. At width 72, 150 characters give pieces of 72, 72 and 6.
  do {
    const std::size_t take = std::min(width, points.size() - at);
    pieces.push_back(utf8_from_code_points(std::u32string_view(points).substr(at, take)));
    at += take;
  } while (at < points.size());
  return pieces;
}

// Fills lines greedily: a word joins the line if it fits with one space before it, else it starts
// the next line. Runs of spaces shrink to one and leading spaces vanish. A word longer than the
// width is cut first: at width 5, "ab abcdefg" gives "ab", "abcde" and "fg".
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    for (std::string& piece : cut_to_width(word, width)) {
      const std::size_t chars = length(piece);
      if (line_chars == 0) {
        line = std::move(piece);
        line_chars = chars;
      } else if (line_chars + 1 + chars <= width) {
        line += ' ';
        line += piece;
        line_chars += 1 + chars;
      } else {
        lines.push_back(std::move(line));
        line = std::move(piece);
        line_chars = chars;
      }
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

std::vector<SheetLine> labelled_lines(std::string_view label, const std::vector<std::string>& lines) {
  std::string first = "  ";
  first += label;
  first.append(kLabelWidth - std::min(kLabelWidth, length(label)), ' ');
  // The 12 columns before a value of up to 72 characters make the full 84. A label longer than ten
  // characters gets no padding and pushes its first line to the right.
  const std::string rest(2 + kLabelWidth, ' ');
  std::vector<SheetLine> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out.push_back(SheetLine::normal((i == 0 ? first : rest) + lines[i]));
  }
  return out;
}

std::string spread_line(std::string_view left, std::string_view right) {
  const std::size_t used = length(left) + length(right);
  const std::size_t gap = used < kSheetLineChars ? kSheetLineChars - used : 1;
  std::string out(left);
  out.append(gap, ' ');
  out += right;
  return out;
}

// A block that would cross the page end moves whole to a new page: after 40 lines, a block of 10
// would reach 50, over the 48. A block longer than a page starts where it stands and is split.
std::vector<SheetPage> paginate_lines(const std::vector<SheetBlock>& blocks) {
  std::vector<SheetPage> pages(1);
  for (const SheetBlock& block : blocks) {
    if (!pages.back().empty() && block.size() <= kPageBodyLines &&
        pages.back().size() + block.size() > kPageBodyLines) {
      pages.emplace_back();
    }
    for (const SheetLine& line : block) {
      if (pages.back().size() == kPageBodyLines) pages.emplace_back();
      pages.back().push_back(line);
    }
  }
  return pages;
}

std::string sheet_date(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // More than 12 bytes keeps each cut below inside the text, and plain ASCII keeps a cut from
  // splitting a character. The hyphen at index 8 is skipped and the seconds are dropped.
  if (s.size() <= 12 || !ascii) return std::string(s);
  std::string out(s.substr(0, 4));
  out.append("-").append(s.substr(4, 2)).append("-").append(s.substr(6, 2));
  out.append(" ").append(s.substr(9, 2)).append(":").append(s.substr(11, 2));
  return out;
}

namespace {

// The operators of one page: the lines in order, line i at 728 - 13 i.
std::string page_content(const std::vector<SheetLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float y = kTopBaseline - kLinePitch * static_cast<float>(i);
    const SheetLine& line = lines[i];
    switch (line.kind) {
      case SheetLine::Kind::text:
        out += "BT /F" + num(line.bold ? 2 : 1) + " " + num(kFontSize) + " Tf 1 0 0 1 " + num(kLeft) + " " +
               one_decimal(y) + " Tm " + pdf_string(line.text) + " Tj ET\n";
        break;
      case SheetLine::Kind::rule: {
        const float at = y + kRuleRise;
        out += "0.5 w " + num(kLeft) + " " + one_decimal(at) + " m " + num(kRight) + " " + one_decimal(at) + " l S\n";
        break;
      }
      case SheetLine::Kind::blank:
        break;
    }
  }
  return out;
}

// The file under construction: its bytes and where each object starts.
struct PdfBuffer {
  std::string bytes;
  std::vector<std::size_t> offsets;

  // An object's number is its place in offsets, so the order of calls fixes the numbers that
  // assemble_pdf writes into its references. The offset is taken before the object's first byte is
  // added.
  void object(std::string_view body) {
    offsets.push_back(bytes.size());
    bytes += num(offsets.size()) + " 0 obj\n";
    bytes += body;
    bytes += "\nendobj\n";
  }
};

}  // namespace

PdfFile assemble_pdf(const std::vector<SheetPage>& pages, std::string_view title, std::string_view headline,
                     std::string_view count_text, std::string_view foot_text, std::string_view stamp) {
  PdfBuffer pdf;
  pdf.bytes = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  const std::size_t n = pages.size();

  // Objects 1 to 5 are the catalog, page tree, normal font, bold font and document information.
  // Page k, from 0, then takes 6 + 2k and its content 7 + 2k, so the third page is 10 and 11.
  pdf.object("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids = "<< /Type /Pages /Kids [ ";
  for (std::size_t k = 0; k < n; ++k) kids += num(6 + 2 * k) + " 0 R ";
  kids += "] /Count " + num(n) + " >>";
  pdf.object(kids);
  pdf.object("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
  pdf.object("<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold /Encoding /WinAnsiEncoding >>");
  pdf.object("<< /Title " + pdf_string(title) + " /Producer (Ondrel) /CreationDate " +
             pdf_string("D:" + digits_only(stamp)) + " >>");

  const std::string head = spread_line(headline, sheet_date(stamp) + "   " + std::string(count_text));
  for (std::size_t k = 0; k < n; ++k) {
    std::vector<SheetLine> lines;
    lines.reserve(kLinesBeforeFoot + 1);
    lines.push_back(SheetLine::strong(head));
    lines.push_back(SheetLine::rule());
    lines.insert(lines.end(), pages[k].begin(), pages[k].end());
    while (lines.size() < kLinesBeforeFoot) lines.push_back(SheetLine::blank());
    lines.push_back(SheetLine::normal(spread_line(foot_text, "Page " + num(k + 1) + " of " + num(n))));
    pdf.object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> "
               ">> /Contents " +
               num(7 + 2 * k) + " 0 R >>");
    const std::string content = page_content(lines);
    pdf.object("<< /Length " + num(content.size()) + " >>\nstream\n" + content + "endstream");
  }

  const std::size_t xref = pdf.bytes.size();
  // One more than the objects, for the free entry 0: a single page makes 7 objects and a size of
  // 8.
  const std::size_t size = pdf.offsets.size() + 1;
  pdf.bytes += "xref\n0 " + num(size) + "\n0000000000 65535 f \n";
  // Each entry has to be exactly 20 bytes, because readers find one by its position; the ten-digit
  // padding and the space before the line feed keep that length.
  for (std::size_t offset : pdf.offsets) pdf.bytes += digits(offset, 10, 10) + " 00000 n \n";
  pdf.bytes += "trailer\n<< /Size " + num(size) + " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" + num(xref) + "\n%%EOF\n";
  return {std::move(pdf.bytes), n};
}

}  // namespace jix
