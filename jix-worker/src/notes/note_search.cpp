/*
 * Answers the request for the notes list. The view's name becomes two values bound in the SQL
 * filter, and the search text is split into words that form a full-text query; without words, the
 * notes are read straight from their table. Both statements select the same leading columns, which
 * list_item reads by position, and the search adds its excerpt behind them. Session, view and
 * search length are checked before the database is asked for.
 */
#include "jix-worker/src/notes/note_search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error_with;

namespace {

constexpr std::size_t kMaxWords = 12;
// Counted in characters of the whole search text, apart from the limit on words.
constexpr std::size_t kSearchLimit = 200;
constexpr std::size_t kExcerptLimit = 180;
constexpr std::size_t kPreviewLimit = 140;

// Nine columns, read by list_item as 0 to 8. list_notes reads the excerpt as column 9, so a column
// added here shifts that index too.
constexpr const char* kColumns =
    "n.id, n.title, n.body, n.pinned, n.archived, n.updated, (SELECT group_concat(t.name, ', ') FROM note_tag nt "
    "JOIN tag t ON t.id = nt.tag_id WHERE nt.note_id = n.id), n.category_id, (SELECT g.name FROM category g WHERE "
    "g.id = n.category_id)";
// ?1 is 0 or 1 and is compared with whether the note is in the trash. A NULL ?2 lets archived and
// other notes through alike.
constexpr const char* kFilter = "(n.deleted_at IS NOT NULL) = ?1 AND (?2 IS NULL OR n.archived = ?2)";

// Quotes and other punctuation are no word characters, and search_query relies on that when it
// puts words between quotes without escaping.
bool is_word_character(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Builds the JSON of the row the statement stands on, without stepping it. A given preview is the
// search excerpt; without one the preview comes from the body.
DbResult<Json> list_item(const Statement& st, const std::optional<std::string>& preview) {
  auto id = st.read_integer(0);
  if (!id) return std::unexpected(id.error());
  auto title = st.read_text(1);
  if (!title) return std::unexpected(title.error());
  auto body = st.read_text(2);
  if (!body) return std::unexpected(body.error());
  auto pinned = st.read_boolean(3);
  if (!pinned) return std::unexpected(pinned.error());
  auto archived = st.read_boolean(4);
  if (!archived) return std::unexpected(archived.error());
  auto updated = st.read_text(5);
  if (!updated) return std::unexpected(updated.error());
  auto tags = st.read_optional_text(6);
  if (!tags) return std::unexpected(tags.error());
  auto category_id = st.read_optional_integer(7);
  if (!category_id) return std::unexpected(category_id.error());
  auto category = st.read_optional_text(8);
  if (!category) return std::unexpected(category.error());

  std::string shown_preview;
  if (preview) {
    shown_preview = *preview;
  } else if (!title->empty()) {
    shown_preview = shorten_text(*body, kPreviewLimit);
  } else {
    // The body's first line is the title: the preview is what follows it.
    std::string_view rest = *body;
    // Only the start of the trimmed view is used, to skip blank lines before the title line. For
    // "\n\nMilk\neggs and bread" the text from "Milk" on remains, and the preview is "eggs and
    // bread".
    const std::string_view lead = trim_white(rest);
    rest = rest.substr(static_cast<std::size_t>(lead.data() - rest.data()));
    const std::size_t lf = rest.find('\n');
    // A body of one line is all title, so its preview is empty.
    shown_preview = lf == std::string_view::npos ? std::string() : shorten_text(rest.substr(lf + 1), kPreviewLimit);
  }
  return Json{
      {"archived", *archived},
      {"category", category->value_or("")},
      {"category_id", *category_id ? Json(**category_id) : Json(nullptr)},
      {"id", *id},
      {"pinned", *pinned},
      {"preview", shown_preview},
      {"tags", tags->value_or("")},
      {"title", make_shown_title(*title, *body)},
      {"updated", *updated},
  };
}

}  // namespace

Checked<NotesView> notes_view_argument(std::string_view view) {
  if (view == "notes") return NotesView{0, 0};
  if (view == "archive") return NotesView{0, 1};
  // Leaves archived open, so a note that was archived before it was trashed shows up here too.
  if (view == "trash") return NotesView{1, std::nullopt};
  return std::unexpected(worker_error_with("bad_argument", "\"view\" is \"notes\", \"archive\" or \"trash\""));
}

std::vector<std::string> search_words(std::string_view text) {
  std::vector<std::string> words;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  // The byte where the current word began, or -1 between words.
  std::int32_t word_start = -1;
  // Closes the open word just before `end`; between words it does nothing.
  auto finish = [&](std::int32_t end) {
    if (word_start >= 0 && words.size() < kMaxWords) {
      words.emplace_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(end - word_start)));
    }
    word_start = -1;
  };
  for (std::int32_t i = 0; i < n && words.size() < kMaxWords;) {
    // U8_NEXT moves i past the character, so its first byte is remembered for the word's bounds.
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // Ill-formed UTF-8 gives a negative c and separates words like punctuation does.
    if (c >= 0 && is_word_character(c)) {
      if (word_start < 0) word_start = at;
    } else {
      finish(at);
    }
  }
  // Takes the word that runs to the end of the text. After an early stop at 12 words it adds
  // nothing.
  finish(n);
  return words;
}

// The words buy and mil give "buy"* "mil"*, which asks for notes holding both beginnings. The
// quotes keep words such as OR or NOT from being read as operators.
std::string search_query(const std::vector<std::string>& words) {
  std::string q;
  for (const std::string& w : words) {
    if (!q.empty()) q += ' ';
    q += '"';
    q += w;
    q += "\"*";
  }
  return q;
}

std::string shorten_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::string_view word : white_separated_words(text)) {
    const std::size_t n = scalar_count(word);
    // The 1 stands for the space before the word and is counted for the first word too. With a
    // limit of 10, "alpha beta gamma" passes alpha (6) and beta (10), and gamma gives "alpha
    // beta…". A first word of `limit` characters or more leaves "…" alone.
    if (chars + n + 1 > limit) return out + "…";
    if (!out.empty()) {
      out += ' ';
      ++chars;
    }
    out += word;
    chars += n;
  }
  return out;
}

DbResult<Json> list_notes(const Database& db, const NotesView& view, std::string_view q) {
  const std::vector<std::string> words = search_words(q);
  Json rows = Json::array();
  // A search of punctuation only, such as "!!!", finds nothing, whereas an empty or white one
  // lists the whole view.
  if (words.empty() && !trim_white(q).empty()) return Json{{"rows", rows}};
  const bool search = !words.empty();
  const std::string query = search_query(words);
  // The weights follow the index columns that write_note fills: title 8, body 1, tags 4. bm25
  // gives better matches lower values, so ascending order puts them first, and pinned notes get no
  // precedence. The snippet is taken from column 1, the body, with at most 24 tokens.
  const std::string sql =
      search ? std::string("SELECT ") + kColumns +
                   ", snippet(note_fts, 1, '', '', '…', 24) FROM note_fts JOIN note n ON n.id = note_fts.rowid\n"
                   "WHERE note_fts MATCH ?3 AND " + kFilter + " ORDER BY bm25(note_fts, 8.0, 1.0, 4.0), n.updated DESC"
             : std::string("SELECT ") + kColumns + " FROM note n WHERE " + kFilter +
                   " ORDER BY n.pinned DESC, n.updated DESC, n.id DESC";
  // ?3 occurs only in the search statement, so the query is bound only there.
  auto st = search ? prepare_with(db, sql, {view.trashed, view.archived, query})
                   : prepare_with(db, sql, {view.trashed, view.archived});
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::optional<std::string> preview;
    if (search) {
      auto excerpt = st->read_text(9);
      if (!excerpt) return std::unexpected(excerpt.error());
      // Also turns line breaks inside the excerpt into single spaces.
      preview = shorten_text(*excerpt, kExcerptLimit);
    }
    auto item = list_item(*st, preview);
    if (!item) return std::unexpected(item.error());
    rows.push_back(std::move(*item));
  }
  return Json{{"rows", rows}};
}

FunctionResult notes_list_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  const Json& view_value = member_or_null(data, "view");
  // An absent view, or one that isn't text, means the notes view; a text that names no view is
  // refused.
  auto view = notes_view_argument(view_value.is_string() ? view_value.get_ref<const std::string&>() : "notes");
  if (!view) return std::unexpected(view.error());
  const Json& q_value = member_or_null(data, "q");
  const std::string q = q_value.is_string() ? q_value.get<std::string>() : std::string();
  // Counted in characters, so 200 letters of two bytes each still pass.
  if (scalar_count(q) > kSearchLimit) {
    return std::unexpected(worker_error_with("bad_argument", "That search is too long. Try fewer words."));
  }
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [&](const Database& db) { return list_notes(db, *view, q); });
}

}  // namespace jix
