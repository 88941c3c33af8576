/*
 * Turns JSON records into the line blocks of two printable sheets and hands them to the PDF
 * writer. Each card or entry becomes one block: a bold heading, labelled rows for the values it
 * has, and a closing rule. Stored text passes through pdf_text_escape before it is wrapped or cut,
 * because a code such as <U+4E2D> is wider than the character it replaces. Missing or mistyped
 * members read as empty text rather than stop the sheet.
 */
#include "jix-worker/src/sheets/sheets.hpp"

#include <string>
#include <vector>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

namespace {

// A member's text, or "" when it is missing or not a string.
std::string_view text_of(const qv::Json& record, const char* key) {
  // The view returned points into the record's own string, so it holds only while the record lives
  // unchanged.
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string trimmed(const qv::Json& record, const char* key) {
  return std::string(trim_white(text_of(record, key)));
}

// Every carriage return and every line feed as one space.
std::string breaks_to_spaces(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The separator appears only between two non-empty parts, so a card with just an issuer gets no
// stray comma.
std::string join_present(std::string_view a, std::string_view b, std::string_view sep) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a).append(sep).append(b);
}

void append(std::vector<SheetLine>& to, std::vector<SheetLine> lines) {
  to.insert(to.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

// A UTF-8 byte of the form 10xxxxxx continues a character, so a cut in front of it would split
// one. A position at or past the end is no such cut.
bool continuation(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}

// The last four bytes of a card number, the whole of a shorter one, or "" when the cut would
// fall inside a character.
std::string card_ending(std::string_view number) {
  if (number.size() < 4) return std::string(number);
  const std::size_t at = number.size() - 4;
  return continuation(number, at) ? std::string() : std::string(number.substr(at));
}

// "YYYY-MM" as "MM/YY"; "" for any other length or a cut inside a character.
std::string card_expiry(std::string_view e) {
  if (e.size() != 7) return {};
  // These are the inner edges of the two pieces taken below: "2027-04" gives bytes 5 to 6, then
  // bytes 2 to 3, so "04/27".
  for (std::size_t at : {2, 4, 5}) {
    if (continuation(e, at)) return {};
  }
  return std::string(e.substr(5, 2)).append("/").append(e.substr(2, 2));
}

// A wallet row: breaks as spaces, printable, wrapped at the value width, under its label.
std::vector<SheetLine> wallet_row(std::string_view label, std::string_view value) {
  return labelled_lines(label, wrap_words(pdf_text_escape(breaks_to_spaces(value)).text, kSheetValueChars));
}

// The heading falls back from the nickname to issuer and network, then to "(card)", so a block
// never starts without one.
SheetBlock card_block(const qv::Json& card) {
  const std::string nickname = trimmed(card, "nickname");
  const std::string issuer = trimmed(card, "issuer");
  const std::string network = trimmed(card, "network");
  const std::string phone = trimmed(card, "phone");

  std::string title = nickname.empty() ? join_present(issuer, network, " ") : nickname;
  if (title.empty()) title = "(card)";
  SheetBlock block;
  for (std::string& line : wrap_words(pdf_text_escape(breaks_to_spaces(title)).text, kSheetLineChars)) {
    block.push_back(SheetLine::strong(std::move(line)));
  }

  // The loop below skips empty values, so a row appears only for what is known; a kind other than
  // "debit" leaves out the Type row.
  const std::pair<const char*, std::string> rows[] = {
      {"Type", text_of(card, "kind") == "debit" ? "Debit" : ""},
      {"Issuer", join_present(issuer, network, ", ")},
      {"Ending", card_ending(trimmed(card, "number"))},
      {"Holder", trimmed(card, "holder")},
      {"Expires", card_expiry(trimmed(card, "expires"))},
      {"If lost", phone},
      {"Web", trimmed(card, "url")},
  };
  for (const auto& [label, value] : rows) {
    if (!value.empty()) append(block, wallet_row(label, value));
  }
  // A missing phone is stated outright under the same label, where other missing values simply
  // drop their row.
  if (phone.empty()) append(block, labelled_lines("If lost", {"(no number to call is recorded for this card)"}));
  block.push_back(SheetLine::rule());
  return block;
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n).append(" ").append(n == 1 ? one : many);
}

// Labels have to stay within the ten columns labelled_lines pads to. Any other kind, an empty one
// included, reads as "Password".
const char* password_label(std::string_view kind) {
  if (kind == "recovery") return "Codes";
  if (kind == "api_key") return "API key";
  if (kind == "pin") return "PIN";
  if (kind == "key") return "Key";
  return "Password";
}

// Gives one piece more than there are line feeds: "a\n" gives "a" and "", and empty text gives one
// empty piece.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The lines of an entry's texts, counting every character shown as a code.
class EntryLines {
 public:
  // Text that skips this step is missing from the running count that the entry's last notice
  // reports.
  std::string printable(std::string_view text) {
    EscapedText e = pdf_text_escape(text);
    replaced += e.replaced;
    return std::move(e.text);
  }
  // Printed as stored: cut at the value width, never wrapped at spaces.
  void exact_row(SheetBlock& block, std::string_view label, std::string_view value, bool keep_line_feeds) {
    std::vector<std::string> lines;
    if (keep_line_feeds) {
      // Each stored line is cut by itself, and an empty one still gives an empty row. A carriage
      // return still there after unix_line_endings prints as <U+000D>.
      for (const std::string& piece : split_lines(unix_line_endings(value))) {
        for (std::string& cut : cut_to_width(printable(piece), kSheetValueChars)) lines.push_back(std::move(cut));
      }
    } else {
      lines = cut_to_width(printable(breaks_to_spaces(value)), kSheetValueChars);
    }
    append(block, labelled_lines(label, lines));
  }
  std::size_t replaced = 0;
};

std::vector<SheetLine> notice(std::string_view message) {
  return labelled_lines("", wrap_words(message, kSheetValueChars));
}

// Warns of spaces that are hard to see on paper: at either end, or two or more together. A single
// one inside, as in "a b", gives no warning. For "  a  b " it reports 2 before, 1 after and a run
// inside. When the password is nothing but spaces, both counts are its whole length.
std::string spaces_warning(std::string_view password) {
  if (password.empty()) return {};
  // Searched in the trimmed text, so spaces at the ends don't pass for a run inside.
  const bool inner = trim_white(password).find("  ") != std::string_view::npos;
  if (password.front() != ' ' && password.back() != ' ' && password.find("  ") == std::string_view::npos) return {};
  const std::size_t first = password.find_first_not_of(' ');
  const std::size_t last = password.find_last_not_of(' ');
  const std::size_t before = first == std::string_view::npos ? password.size() : first;
  const std::size_t after = last == std::string_view::npos ? password.size() : password.size() - 1 - last;
  return "Mind the spaces in this password: " + std::to_string(before) + " before, " + std::to_string(after) +
         " after" + (inner ? ", and two or more together inside" : "") + ".";
}

SheetBlock entry_block(const qv::Json& entry, bool& had_codes) {
  EntryLines lines;
  SheetBlock block;

  const std::string title = trimmed(entry, "title");
  const std::string site = trimmed(entry, "on_site");
  std::string heading = title;
  // The site goes in front unless the title already contains it, compared in lower case: site
  // "Mail" with title "Work" gives "Mail: Work", while title "mail at home" stays as it is.
  if (!site.empty() && lower_text(title).find(lower_text(site)) == std::string::npos) {
    heading = site + ": " + title;
  }
  heading = lines.printable(heading);
  if (heading.empty()) heading = "(no title)";
  for (std::string& line : wrap_words(heading, kSheetLineChars)) block.push_back(SheetLine::strong(std::move(line)));

  const std::string_view password = text_of(entry, "password");
  const std::string_view user = text_of(entry, "username");
  const std::string_view url = text_of(entry, "url");
  const std::string_view expires = text_of(entry, "expires");
  if (!user.empty()) lines.exact_row(block, "User", user, false);
  if (!password.empty()) {
    // A password holding a line feed, such as a list of recovery codes or a key, keeps its lines;
    // one without is printed as a single run.
    lines.exact_row(block, password_label(text_of(entry, "kind")), password,
                    password.find('\n') != std::string_view::npos);
  }
  if (!url.empty()) lines.exact_row(block, "Web", url, false);
  if (!expires.empty()) lines.exact_row(block, "Expires", expires, false);

  if (auto tags = entry.find("tags"); entry.is_object() && tags != entry.end() && tags->is_array()) {
    std::string joined;
    // Tells whether a string tag was found, which joined can't: it is still empty after an empty
    // tag. ["home", 5, "bank"] gives "home, bank".
    bool any = false;
    for (const auto& tag : *tags) {
      if (!tag.is_string()) continue;
      if (any) joined += ", ";
      joined += tag.get_ref<const std::string&>();
      any = true;
    }
    if (any) append(block, labelled_lines("Tags", wrap_words(lines.printable(joined), kSheetValueChars)));
  }

  std::string notes = unix_line_endings(text_of(entry, "notes"));
  // Carriage returns still left become line feeds, so split_lines breaks there and printable has
  // none to show as a code.
  for (char& c : notes) {
    if (c == '\r') c = '\n';
  }
  if (!trim_white(notes).empty()) {
    std::vector<std::string> note_lines;
    // Lines are wrapped one at a time, so the breaks of the notes survive, and an empty line stays
    // because wrap_words gives at least one line.
    for (const std::string& line : split_lines(notes)) {
      for (std::string& wrapped : wrap_words(lines.printable(line), kSheetValueChars)) {
        note_lines.push_back(std::move(wrapped));
      }
    }
    append(block, labelled_lines("Notes", note_lines));
  }

  if (std::string warning = spaces_warning(password); !warning.empty()) append(block, notice(warning));
  // This has to follow every call of lines.printable, or the count in the notice would be too low.
  if (lines.replaced > 0) {
    const bool one = lines.replaced == 1;
    const std::string what = one ? "1 character" : std::to_string(lines.replaced) + " characters";
    append(block, notice(what + " here can't be printed and " + (one ? "is" : "are") +
                         " shown as <U+number>. See the entry in Ondrel."));
    had_codes = true;
  }
  block.push_back(SheetLine::rule());
  return block;
}

const qv::Json& list_or_empty(const qv::Json& value) {
  // The empty list is static because the function returns a reference, which has to stay valid for
  // the caller's loop.
  static const qv::Json empty = qv::Json::array();
  return value.is_array() ? value : empty;
}

}  // namespace

PdfFile write_wallet_sheet(const qv::Json& cards, std::string_view stamp) {
  std::vector<SheetBlock> blocks;
  for (const qv::Json& card : list_or_empty(cards)) {
    if (text_of(card, "status") == "closed") continue;
    blocks.push_back(card_block(card));
  }
  // Counted before the placeholder block goes in, so a sheet without cards says "0 cards" and not
  // "1 card".
  const std::size_t shown = blocks.size();
  if (blocks.empty()) blocks.push_back({SheetLine::normal("No cards are stored.")});
  return assemble_pdf(paginate_lines(blocks), "Ondrel lost-wallet sheet",
                      "If your wallet is lost: your cards, and whom to call", count_text(shown, "card", "cards"),
                      "No card numbers are on this sheet. Keep it apart from your wallet.", stamp);
}

PasswordsSheet write_passwords_sheet(const qv::Json& entries, std::string_view stamp) {
  PasswordsSheet sheet;
  std::vector<SheetBlock> blocks;
  for (const qv::Json& entry : list_or_empty(entries)) {
    // Starts false for each entry because entry_block only ever sets it to true. The total counts
    // entries, however many codes one of them shows.
    bool had_codes = false;
    blocks.push_back(entry_block(entry, had_codes));
    if (had_codes) ++sheet.entries_with_codes;
  }
  const std::size_t given = blocks.size();
  if (blocks.empty()) blocks.push_back({SheetLine::normal("No passwords are stored.")});
  sheet.file = assemble_pdf(paginate_lines(blocks), "Ondrel passwords", "Ondrel passwords",
                            count_text(given, "entry", "entries"),
                            "NOT ENCRYPTED. Keep offline; destroy when no longer needed.", stamp);
  return sheet;
}

}  // namespace jix
