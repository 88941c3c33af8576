// A reader of the sheets' PDF files for the tests and the fuzz target, written apart from the
// writer: it checks the file's structure (header, object offsets against the cross-reference
// table, stream lengths, the trailer, printable string bytes, no carriage return, text lines at
// 728 - 13 i) and gives back each page's text lines decoded from WinAnsi to UTF-8.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jix::pdf_check {

// Takes a finished PDF apart from its end back to its objects and rejects any departure from one
// exact layout, so a test that gets a result has also checked the bytes. `Reader::read` goes from
// the last startxref to the cross-reference table, cuts out the object bodies by their offsets,
// compares the fixed ones as text and hands each page's stream to `content`, which fills the lines
// and rules of a `Parsed`. `take` and `number` advance the caller's position and leave it alone on
// failure. The first failed check ends the read, and its text stays in `error()`.
struct TextLine {
  int line = 0;  // index on the page, from the y of its Tm
  bool bold = false;
  std::string text;  // UTF-8
  bool operator==(const TextLine&) const = default;
};

// `pages` and `rules` share one index per page, and within a page both run in strictly rising line
// numbers. The strings are copies, so the result can outlive the reader and its bytes.
struct Parsed {
  std::vector<std::vector<TextLine>> pages;
  std::vector<std::vector<int>> rules;  // line indexes of each page's rules
  std::string info;                     // the body of object 5
};

// Bytes 0x80 to 0x9F go through the table; the others are their own code point. The table's
// largest entry is 0x2122, so three UTF-8 bytes are enough: 0x80 gives 0x20AC, written E2 82 AC.
// The five zeros are bytes without a character, such as 0x81; they come out as a NUL.
inline std::string winansi_to_utf8(unsigned char b) {
  static const char32_t high[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
  char32_t c = b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b;
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

class Reader {
 public:
  // Keeps only a view: the bytes must stay alive and unchanged as long as the reader is used.
  explicit Reader(std::string_view bytes) : b_(bytes) {}

  // The parsed file, or nothing with `error()` saying what is wrong.
  std::optional<Parsed> read() {
    if (b_.find('\r') != std::string_view::npos) return fail("a carriage return in the file");
    if (b_.substr(0, 15) != std::string_view("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15)) return fail("header");
    const std::size_t sx = b_.rfind("startxref\n");
    if (sx == std::string_view::npos) return fail("no startxref");
    std::size_t pos = sx + 10;
    auto xref = number(pos);
    if (!xref || b_.substr(pos) != "\n%%EOF\n") return fail("startxref or end");
    pos = *xref;
    if (!take(pos, "xref\n0 ")) return fail("xref at startxref");
    auto size = number(pos);
    if (!size || !take(pos, "\n0000000000 65535 f \n")) return fail("xref head");
    std::vector<std::size_t> offsets;
    // Entry 0 is the free one matched just above, so a size of 8 leaves 7 entries. Each takes 20
    // bytes: ten digits, then ten fixed characters.
    for (std::size_t i = 1; i < *size; ++i) {
      if (pos + 20 > b_.size() || b_.substr(pos + 10, 10) != " 00000 n \n") return fail("xref entry");
      std::size_t at = pos;
      auto off = number(at);
      // `number` stops at the first non-digit, so ending exactly here proves that the offset is
      // padded to ten digits.
      if (!off || at != pos + 10) return fail("xref offset");
      offsets.push_back(*off);
      pos += 20;
    }
    // The position must also land just behind the startxref that was found from the end, which
    // leaves no room for other bytes in between.
    if (!take(pos, "trailer\n<< /Size " + std::to_string(*size) + " /Root 1 0 R /Info 5 0 R >>\nstartxref\n") ||
        pos != sx + 10) {
      return fail("trailer");
    }
    std::vector<std::string_view> bodies;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      std::size_t at = offsets[i];
      if (!take(at, std::to_string(i + 1) + " 0 obj\n")) return fail("object " + std::to_string(i + 1) + " offset");
      const std::size_t end = b_.find("\nendobj\n", at);
      if (end == std::string_view::npos) return fail("endobj");
      const std::size_t next = i + 1 < offsets.size() ? offsets[i + 1] : *xref;
      // The 8 is the length of the end marker with both its newlines. Each object must stop where
      // the next one starts, and the last where the table starts, so the objects lie in number
      // order without gaps.
      if (end + 8 != next) return fail("object " + std::to_string(i + 1) + " end");
      bodies.push_back(b_.substr(at, end - at));
    }
    // Five fixed objects come first, then a page object and a content stream for each page: 7
    // bodies make one page, 9 make two. Page k is object 6 + 2k and its stream 7 + 2k; the index
    // in `bodies` is one less.
    if (bodies.size() < 7 || (bodies.size() - 5) % 2 != 0) return fail("object count");
    const std::size_t pages = (bodies.size() - 5) / 2;
    std::string kids = "<< /Type /Pages /Kids [ ";
    for (std::size_t k = 0; k < pages; ++k) kids += std::to_string(6 + 2 * k) + " 0 R ";
    kids += "] /Count " + std::to_string(pages) + " >>";
    if (bodies[0] != "<< /Type /Catalog /Pages 2 0 R >>" || bodies[1] != kids) return fail("catalog or pages");
    if (bodies[2] != "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>" ||
        bodies[3] != "<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold /Encoding /WinAnsiEncoding >>") {
      return fail("fonts");
    }
    Parsed out;
    out.info = std::string(bodies[4]);
    // The info text differs from file to file, so only its strings are checked here and the body
    // is handed to the caller.
    if (!printable_strings(bodies[4])) return fail("info strings");
    for (std::size_t k = 0; k < pages; ++k) {
      if (bodies[5 + 2 * k] != "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                               "/F2 4 0 R >> >> /Contents " +
                                   std::to_string(7 + 2 * k) + " 0 R >>") {
        return fail("page object");
      }
      std::string_view s = bodies[6 + 2 * k];
      std::size_t at = 0;
      // A second reader over this one body, so that positions count from the start of the stream
      // object.
      Reader r(s);
      if (!r.take(at, "<< /Length ")) return fail("stream head");
      auto len = r.number(at);
      // The 9 is the length of endstream. It must follow the data directly, so the newline in
      // front of it is part of the counted length.
      if (!len || !r.take(at, " >>\nstream\n") || at + *len + 9 != s.size() || s.substr(at + *len) != "endstream") {
        return fail("stream length");
      }
      std::vector<TextLine> lines;
      std::vector<int> rules;
      if (!content(s.substr(at, *len), lines, rules)) return fail("content of page " + std::to_string(k + 1));
      out.pages.push_back(std::move(lines));
      out.rules.push_back(std::move(rules));
    }
    return out;
  }

  const std::string& error() const { return error_; }

 private:
  std::nullopt_t fail(std::string what) {
    error_ = std::move(what);
    return std::nullopt;
  }
  bool take(std::size_t& pos, std::string_view lit) const {
    if (b_.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
  }
  std::optional<std::size_t> number(std::size_t& pos) const {
    std::size_t v = 0;
    auto [p, ec] = std::from_chars(b_.data() + pos, b_.data() + b_.size(), v);
    if (ec != std::errc() || p == b_.data() + pos) return std::nullopt;
    pos = static_cast<std::size_t>(p - b_.data());
    return v;
  }
  // A literal string at `pos` (after its "("), decoded; every byte printable ASCII.
  static std::optional<std::string> literal(std::string_view s, std::size_t& pos) {
    std::string out;
    while (pos < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[pos++]);
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      if (c == ')') return out;
      // PDF allows balanced bare parentheses in a string; this reader doesn't, so each one has to
      // be escaped.
      if (c == '(') return std::nullopt;
      if (c != '\\') {
        out += winansi_to_utf8(c);
        continue;
      }
      if (pos >= s.size()) return std::nullopt;
      const char e = s[pos];
      if (e == '(' || e == ')' || e == '\\') {
        out.push_back(e);
        ++pos;
      } else if (pos + 3 <= s.size() && e >= '0' && e <= '3') {
        // A first digit of at most 3 keeps the value within one byte: \351 is 3 * 64 + 5 * 8 + 1 =
        // 233, the byte for é.
        int v = 0;
        for (int i = 0; i < 3; ++i) {
          const char d = s[pos++];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        if (v >= 0x20 && v <= 0x7E) return std::nullopt;  // the writer escapes only what it must
        out += winansi_to_utf8(static_cast<unsigned char>(v));
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  // `literal` leaves the position behind the closing parenthesis, so an escaped one inside a
  // string isn't taken for the start of the next.
  static bool printable_strings(std::string_view s) {
    for (std::size_t pos = s.find('('); pos != std::string_view::npos; pos = s.find('(', pos)) {
      ++pos;
      if (!literal(s, pos)) return false;
    }
    return true;
  }
  // Turns a y into its line number: 702.0 gives (728 - 702) / 13 = 2, and a rule at 718.5 with a
  // rise of 3.5 gives 1. Nothing is rounded: the y needs exactly one decimal and must fall on a
  // line from 0 to 51.
  static std::optional<int> line_of(std::string_view y, float rise) {
    float v = 0;
    auto [p, ec] = std::from_chars(y.data(), y.data() + y.size(), v);
    if (ec != std::errc() || p != y.data() + y.size() || y.size() < 3 || y[y.size() - 2] != '.') return std::nullopt;
    const float i = (728.0F + rise - v) / 13.0F;
    const int n = static_cast<int>(i);
    if (static_cast<float>(n) != i || n < 0 || n > 51) return std::nullopt;
    return n;
  }
  static bool content(std::string_view s, std::vector<TextLine>& lines, std::vector<int>& rules) {
    int last = -1;
    std::size_t pos = 0;
    while (pos < s.size()) {
      const std::size_t eol = s.find('\n', pos);
      if (eol == std::string_view::npos) return false;
      const std::string_view op = s.substr(pos, eol - pos);
      pos = eol + 1;
      int at = 0;
      if (op.starts_with("BT /F")) {
        constexpr std::string_view mid = " 10 Tf 1 0 0 1 54 ";
        constexpr std::size_t y_at = 6 + mid.size();
        if (op.size() < y_at || (op[5] != '1' && op[5] != '2') || op.substr(6, mid.size()) != mid) return false;
        const std::size_t tm = op.find(" Tm (", y_at);
        if (tm == std::string_view::npos || !op.ends_with(" Tj ET")) return false;
        auto n = line_of(op.substr(y_at, tm - y_at), 0);
        std::size_t sp = tm + 5;
        auto text = literal(op, sp);
        // The string has to close right before the six characters of the ending, so no other
        // operator fits between them.
        if (!n || !text || sp != op.size() - 6) return false;
        lines.push_back({*n, op[5] == '2', std::move(*text)});
        at = *n;
      } else if (op.starts_with("0.5 w 54 ")) {
        const std::size_t m = op.find(" m 558 ");
        if (m == std::string_view::npos || !op.ends_with(" l S")) return false;
        const std::string_view y1 = op.substr(9, m - 9);
        const std::string_view y2 = op.substr(m + 7, op.size() - 4 - (m + 7));
        auto n = line_of(y1, 3.5F);
        // Both ends must have the same y text, which makes the rule horizontal.
        if (!n || y1 != y2) return false;
        rules.push_back(*n);
        at = *n;
      } else {
        return false;
      }
      if (at <= last) return false;
      last = at;
    }
    return true;
  }

  std::string_view b_;
  std::string error_;
};

}  // namespace jix::pdf_check
