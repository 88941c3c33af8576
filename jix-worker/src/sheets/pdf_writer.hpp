// The small PDF writer of the printable sheets: US Letter pages of Courier text lines and thin
// rules, a head line and a foot line on every page, in WinAnsiEncoding (one byte a character),
// with no font embedded and nothing compressed. Also the text operations the sheets build their
// lines with. Everything works in memory and nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jix {

// One line of a sheet: a text line (normal or bold), a rule across the text width, or a blank.
struct SheetLine {
  enum class Kind { text, rule, blank };
  Kind kind = Kind::blank;
  std::string text;  // UTF-8; only for text lines
  bool bold = false;

  static SheetLine normal(std::string t) { return {Kind::text, std::move(t), false}; }
  static SheetLine strong(std::string t) { return {Kind::text, std::move(t), true}; }
  static SheetLine rule() { return {Kind::rule, {}, false}; }
  static SheetLine blank() { return {Kind::blank, {}, false}; }
  bool operator==(const SheetLine&) const = default;
};

// Lines that belong together (one card, one entry); kept on one page whenever they fit.
using SheetBlock = std::vector<SheetLine>;
using SheetPage = std::vector<SheetLine>;

inline constexpr std::size_t kSheetLineChars = 84;
inline constexpr std::size_t kSheetValueChars = 72;
inline constexpr std::size_t kPageBodyLines = 48;

// The WinAnsiEncoding byte of one code point, or none.
std::optional<std::uint8_t> pdf_winansi_byte(char32_t c);

struct EscapedText {
  std::string text;
  std::size_t replaced = 0;  // characters shown as <U+…> codes
};
// The printable form of a text: a tab becomes four spaces, a character the fonts can't print
// becomes "<U+XXXX>" and is counted.
EscapedText pdf_text_escape(std::string_view text);

// A PDF literal string, parentheses included; every byte of it is printable ASCII.
std::string pdf_string(std::string_view text);

// The text in pieces of at most `width` characters (0 counts as 1), spaces kept.
std::vector<std::string> cut_to_width(std::string_view text, std::size_t width);
// The text wrapped at U+0020 into lines of at most `width` characters; at least one line.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);
// Normal text lines: two spaces, the label padded to 10 characters on the first line (ten
// spaces on the others), then the line.
std::vector<SheetLine> labelled_lines(std::string_view label, const std::vector<std::string>& lines);
// `left` and `right` at the two ends of an 84-character line, at least one space between.
std::string spread_line(std::string_view left, std::string_view right);

// The blocks laid onto pages of at most 48 body lines; always at least one page.
std::vector<SheetPage> paginate_lines(const std::vector<SheetBlock>& blocks);

// The head line's date ("2024-05-01 09:30") from a stamp "20240501-093000"; a stamp of 12 bytes
// or fewer, or with a byte beyond ASCII, is shown as it is.
std::string sheet_date(std::string_view stamp);

struct PdfFile {
  std::string bytes;
  std::size_t pages = 0;
};
// The whole file: each page with its head line, rule, body, blank lines up to the foot, and the
// foot line with "Page k of n".
PdfFile assemble_pdf(const std::vector<SheetPage>& pages, std::string_view title, std::string_view headline,
                     std::string_view count_text, std::string_view foot_text, std::string_view stamp);

// The code points of a UTF-8 text (an invalid byte reads as U+FFFD), and back.
std::u32string utf8_code_points(std::string_view text);
std::string utf8_from_code_points(std::u32string_view points);

}  // namespace jix
