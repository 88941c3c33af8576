// Small operations that the function handlers share: reading a record's tag list, removing
// tags no record links to, keeping the digits of a text, the case-ignoring sort orders of
// lists, and the list items of audit rows and backup copies. None of them touches the App; the
// caller holds its lock and passes what is needed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

inline constexpr std::size_t kMaxTagCharacters = 40;
inline constexpr std::size_t kMaxTags = 30;

// The tags of a record from the call's "tags" member (JSON null when absent): anything but an
// array gives none; each element must be a text, is trimmed of White_Space, skipped when blank
// or equal ignoring case to a tag already kept, and may hold at most 40 characters and no comma;
// at most 30 tags are kept. `kind` names the record in the limit message ("contact", "site").
// Failures are "bad_argument" answers; the first failing element decides the message.
std::expected<std::vector<std::string>, qv::worker::FunctionError> parse_tags(const qv::Json& value,
                                                                             std::string_view kind);

// An optional id member: absent or null gives none, a whole number the id, anything else the
// "bad_argument" answer with `message`.
std::expected<std::optional<std::int64_t>, qv::worker::FunctionError> optional_id(const qv::Json& object,
                                                                                  std::string_view key,
                                                                                  std::string_view message);
// A member's JSON boolean; `otherwise` when it is absent or of any other type.
bool boolean_member(const qv::Json& object, std::string_view key, bool otherwise);

// Deletes every tag that no link table uses, in one statement on the caller's connection;
// gives the number of tags deleted.
DbResult<std::int64_t> delete_orphan_tags(const Database& db);

// The ASCII digits 0 to 9 of the text, in order; every other character is dropped.
std::string digits_only(std::string_view text);

// True when `a` sorts before `b`: both fully lower-cased, then compared byte by byte.
bool less_ignoring_case(std::string_view a, std::string_view b);

// A row's "id" when it is a JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> row_id(const qv::Json& row);
// A row's member as text; empty when absent or not a text.
std::string_view member_text(const qv::Json& row, std::string_view member);

// Stable sort of `items` by the text `key(item)` ignoring case (each key lower-cased once).
template <class T, class Key>
void sort_by_text(std::vector<T>& items, Key&& key);

// The sort orders of JSON rows (stable): by a text member, then, where asked, by "id"
// ascending with rows without an id first.
enum class IdTieBreak { none, id };
void sort_rows(std::vector<qv::Json>& rows, std::string_view member, IdTieBreak tie_break);

// One row's place in that order, for a list that keeps its rows apart from their JSON until they
// are sorted: its text lower-cased, its id (none sorts first), and where the row is kept.
struct RowKey {
  std::string text;
  std::optional<std::int64_t> id;
  std::size_t index = 0;
};
// Sorts the keys stably as sort_rows sorts its rows.
void sort_row_keys(std::vector<RowKey>& keys);

// The texts of a list's rows in one buffer, each named by where it starts and its size, so that a
// row's texts can be kept while the rows are sorted and each is copied once, in the answer's order.
class ListTexts {
 public:
  struct Ref {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  Ref add(std::string_view text) {
    const Ref ref{texts_.size(), text.size()};
    texts_.append(text);
    return ref;
  }
  std::string_view operator[](Ref ref) const { return std::string_view(texts_).substr(ref.at, ref.size); }

 private:
  std::string texts_;
};
// Texts by themselves.
void sort_texts(std::vector<std::string>& texts);

// One item of the overview's "activity" list: "at", "action" and "detail" as read.
qv::Json audit_item(const AuditRow& row);

// One item of backup.list's "copies": "name", "bytes" and "same_password", which is null when
// `key_in_use` is none, true when the copy's meta "key" equals it byte for byte, and false
// otherwise (also when the copy can't be read). Never fails.
qv::Json backup_copy_item(std::string_view folder, std::string_view name, std::uint64_t bytes,
                          const std::optional<std::string>& key_in_use);

// ---- template definitions ----

template <class T, class Key>
void sort_by_text(std::vector<T>& items, Key&& key) {
  // std::string compares its bytes as unsigned, as memcmp does.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(lower_text(key(items[i])), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

}  // namespace jix
