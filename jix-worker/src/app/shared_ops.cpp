/*
 * Gives the record functions one common way to read arguments, tidy tags and order lists. Parsing
 * turns JSON into plain values or a "bad_argument" answer. Sorting first takes a lower-cased key
 * from each row, sorts the keys, and then moves the rows into place by the index kept with each
 * key, so the rows themselves aren't compared or swapped. Apart from the database connection and
 * the backup file that are passed in, the functions share no state.
 */
#include "jix-worker/src/app/shared_ops.hpp"

#include <sqlite3.h>

#include <limits>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {
namespace {

qv::worker::FunctionError tag_error(std::string message) {
  return qv::worker::worker_error_with("bad_argument", std::move(message));
}

}  // namespace

std::expected<std::vector<std::string>, qv::worker::FunctionError> parse_tags(const qv::Json& value,
                                                                             std::string_view kind) {
  std::vector<std::string> tags;
  if (!value.is_array()) return tags;
  // Holds the lower-cased form of each kept tag, in step with the tags, so that "Work" and "work"
  // count as one and the first spelling stays.
  std::vector<std::string> lowered;
  for (const qv::Json& element : value) {
    if (!element.is_string()) return std::unexpected(tag_error("tags are text"));
    std::string_view tag = trim_white(element.get_ref<const std::string&>());
    if (tag.empty()) continue;
    std::string low = lower_text(tag);
    if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
    // The length is counted in Unicode scalars, not bytes: 40 letters of two bytes each take 80
    // bytes and still pass.
    if (scalar_count(tag) > kMaxTagCharacters || tag.find(',') != std::string_view::npos) {
      return std::unexpected(tag_error("A tag can be up to 40 characters and can't contain a comma."));
    }
    tags.emplace_back(tag);
    lowered.push_back(std::move(low));
  }
  // The limit is tested after blanks and repeats are gone: 33 elements with 3 repeats leave 30
  // tags and pass.
  if (tags.size() > kMaxTags) {
    return std::unexpected(tag_error("This " + std::string(kind) + " can have up to " + std::to_string(kMaxTags) + " tags."));
  }
  return tags;
}

std::expected<std::optional<std::int64_t>, qv::worker::FunctionError> optional_id(const qv::Json& object,
                                                                                  std::string_view key,
                                                                                  std::string_view message) {
  const qv::Json& v = member_or_null(object, key);
  // No id is a success that holds an empty optional, which callers must tell apart from the error.
  if (v.is_null()) return std::optional<std::int64_t>();
  auto id = whole_number(v);
  if (!id) return std::unexpected(qv::worker::worker_error("bad_argument", message));
  return id;
}

bool boolean_member(const qv::Json& object, std::string_view key, bool otherwise) {
  const qv::Json& v = member_or_null(object, key);
  return v.is_boolean() ? v.get<bool>() : otherwise;
}

DbResult<std::int64_t> delete_orphan_tags(const Database& db) {
  // One use in any of the five link tables keeps a tag. A new kind of record with tags needs its
  // link table added here, or its tags would be deleted as unused.
  auto stmt = Statement::prepare(
      db,
      "DELETE FROM tag WHERE id NOT IN (SELECT tag_id FROM contact_tag) AND id NOT IN (SELECT "
      "tag_id FROM note_tag) AND id NOT IN (SELECT tag_id FROM event_tag) AND id NOT IN (SELECT "
      "tag_id FROM project_tag) AND id NOT IN (SELECT tag_id FROM shortcut_tag)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto done = stmt->step();
  if (!done) return std::unexpected(std::move(done.error()));
  // SQLite reports the count of the latest finished change on the connection, so it is read before
  // another statement runs.
  return static_cast<std::int64_t>(sqlite3_changes64(db.handle()));
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

bool less_ignoring_case(std::string_view a, std::string_view b) {
  // Both texts are lower-cased on every call; for whole lists sort_by_text does that once per
  // item.
  return lower_text(a) < lower_text(b);
}

std::optional<std::int64_t> row_id(const qv::Json& row) {
  return whole_number_member(row, "id");
}

std::string_view member_text(const qv::Json& row, std::string_view member) {
  // The view points into the row's own text, so it is valid only while the row is neither changed
  // nor moved.
  if (!row.is_object()) return {};
  auto it = row.find(member);
  if (it == row.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

void sort_row_keys(std::vector<RowKey>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const RowKey& x, const RowKey& y) {
    // std::string compares its bytes as unsigned, as memcmp does.
    if (const int c = x.text.compare(y.text); c != 0) return c < 0;
    // An empty optional compares less than any number, which puts rows without an id first. When
    // sort_rows asks for no tie-break all ids are empty, so equal texts keep their order.
    return x.id < y.id;
  });
}

void sort_rows(std::vector<qv::Json>& rows, std::string_view member, IdTieBreak tie_break) {
  // Each row's text and id are read once: looking them up inside the comparisons walks the rows'
  // member trees again and again, all over memory on a long list.
  std::vector<RowKey> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    keys.push_back(RowKey{lower_text(member_text(rows[i], member)),
                          tie_break == IdTieBreak::id ? row_id(rows[i]) : std::nullopt, i});
  }
  sort_row_keys(keys);
  std::vector<qv::Json> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once among the keys, so no row is moved from twice.
  for (const RowKey& k : keys) sorted.push_back(std::move(rows[k.index]));
  rows = std::move(sorted);
}

void sort_texts(std::vector<std::string>& texts) {
  sort_by_text(texts, [](const std::string& t) -> std::string_view { return t; });
}

qv::Json audit_item(const AuditRow& row) {
  return qv::Json{{"action", row.action}, {"at", row.at}, {"detail", row.detail}};
}

qv::Json backup_copy_item(std::string_view folder, std::string_view name, std::uint64_t bytes,
                          const std::optional<std::string>& key_in_use) {
  // Null means there was no key to compare with, which is different from false, a copy whose key
  // differs or can't be read.
  qv::Json same = nullptr;
  if (key_in_use) {
    auto key = read_meta_from_file(child_path(folder, name), "key");
    same = key.has_value() && *key == *key_in_use;
  }
  return qv::Json{{"bytes", bytes}, {"name", std::string(name)}, {"same_password", std::move(same)}};
}

}  // namespace jix
