// The notes list: one view (notes, archive or trash) in its fixed order, or, with search text,
// the notes the full-text index matches, best first, each with an excerpt around the match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/notes/notes.hpp"

namespace jix {

struct NotesView {
  std::int64_t trashed = 0;
  std::optional<std::int64_t> archived;  // none: archived or not
};
Checked<NotesView> notes_view_argument(std::string_view view);

// The words of a search text (letters, numbers and '_'), at most the first 12.
std::vector<std::string> search_words(std::string_view text);
// The full-text query of the words: each a quoted prefix term, joined by spaces.
std::string search_query(const std::vector<std::string>& words);

// The text's words joined by single spaces, cut after the last word that fits in `limit`
// characters with "…".
std::string shorten_text(std::string_view text, std::size_t limit);

DbResult<qv::Json> list_notes(const Database& db, const NotesView& view, std::string_view q);

qv::worker::FunctionResult notes_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix
