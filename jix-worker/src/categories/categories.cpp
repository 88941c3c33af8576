/*
 * Keeps the categories that contacts, notes and shortcuts point to: adding, renaming, ordering,
 * merging and deleting them. A merged category isn't removed; its row names its successor in
 * merged_into, so a category is live only while that column is NULL. The database functions give a
 * refusal back as a value, a message or false, and keep the error side for failed statements. The
 * request functions at the end check the session, then the arguments, then the database, run their
 * change through apply_change and turn a refusal into a worker error.
 */
#include "jix-worker/src/categories/categories.hpp"

#include <algorithm>
#include <limits>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error;
using qv::worker::worker_error_with;

namespace {

// Also a marker: categories_save_function compares the outcome's message with this text to choose
// between "not_found" and "bad_argument", so save_category must return exactly this constant.
constexpr const char* kGone = "That category no longer exists.";

// The three tables whose rows hold a category in a plain column, as constant statements.
constexpr const char* kMoveRows[] = {
    "UPDATE contact SET category_id = ?2 WHERE category_id = ?1",
    "UPDATE note SET category_id = ?2 WHERE category_id = ?1",
    "UPDATE shortcut SET category_id = ?2 WHERE category_id = ?1",
};
// Names the same tables as kMoveRows. A table that gains a category_id belongs in both lists, or
// its rows would go on pointing at a merged or deleted category.
constexpr const char* kClearRows[] = {
    "UPDATE contact SET category_id = NULL WHERE category_id = ?1",
    "UPDATE note SET category_id = NULL WHERE category_id = ?1",
    "UPDATE shortcut SET category_id = NULL WHERE category_id = ?1",
};

// A merged category still has its row, so looking for the id alone wouldn't be enough.
DbResult<bool> exists_live(const Database& db, std::int64_t id) {
  auto st = prepare_with(db, "SELECT 1 FROM category WHERE id = ?1 AND merged_into IS NULL", {id});
  if (!st) return std::unexpected(st.error());
  return st->step();
}

}  // namespace

// The key is put into the error, so a merge request without its target is told to give the
// category's "into".
std::expected<std::int64_t, qv::worker::FunctionError> category_number_argument(const Json& data,
                                                                               std::string_view key) {
  auto n = whole_number_member(data, key);
  if (!n) return std::unexpected(worker_error_with("bad_argument", "give the category's \"" + std::string(key) + "\""));
  return *n;
}

std::expected<std::string, std::string> check_category_name(std::string_view text) {
  std::string name;
  // Rebuilding the name from its words trims the ends and turns each run of blanks into one space:
  // "  Home   office " becomes "Home office". The search for a namesake and the stored row both
  // use this form.
  for (std::string_view piece : white_separated_words(text)) {
    if (!name.empty()) name += ' ';
    name += piece;
  }
  if (name.empty()) return std::unexpected(std::string("Enter a name for the category."));
  // Measured after the blanks are collapsed, so extra ones don't use up the limit. A name of
  // exactly the limit passes.
  if (scalar_count(name) > kCategoryNameChars) {
    return std::unexpected("That name is too long. Please keep it to " + std::to_string(kCategoryNameChars) +
                           " characters or fewer.");
  }
  return name;
}

// NOCASE folds only ASCII letters: "home" finds "Home", but names that differ in the case of an
// accented letter are two names. The name of a merged category is free to be used again.
DbResult<std::optional<std::int64_t>> live_category_named(const Database& db, std::string_view name) {
  auto st = prepare_with(db, "SELECT id FROM category WHERE merged_into IS NULL AND name = ?1 COLLATE NOCASE", {name});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto id = st->read_integer(0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

// Without an id this adds a category, with one it renames it. The variant holds the category's id
// on success or a message for the user when the change is refused.
DbResult<std::variant<std::int64_t, std::string>> save_category(const Database& db, std::optional<std::int64_t> id,
                                                                std::string_view text) {
  using Outcome = std::variant<std::int64_t, std::string>;
  auto name = check_category_name(text);
  if (!name) return Outcome(name.error());
  auto namesake = live_category_named(db, *name);
  if (!namesake) return std::unexpected(namesake.error());
  // The category being renamed may be its own namesake, which lets "home" be changed to "Home".
  if (*namesake && (!id || **namesake != *id)) {
    // The stored name is read back so that the message shows the existing spelling, not the one
    // just typed.
    auto st = prepare_with(db, "SELECT name FROM category WHERE id = ?1", {**namesake});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(DbError::no_row());
    auto stored = st->read_text(0);
    if (!stored) return std::unexpected(stored.error());
    return Outcome("You already have a category called " + *stored + ".");
  }
  if (id) {
    auto changed = execute_with(db, "UPDATE category SET name = ?2 WHERE id = ?1 AND merged_into IS NULL", {*id, *name});
    if (!changed) return std::unexpected(changed.error());
    // No row changed means that the id is unknown or its category has been merged away.
    if (*changed == 0) return Outcome(std::string(kGone));
    return Outcome(*id);
  }
  // Only adding is limited, and merged rows don't count towards the limit.
  auto live = single_integer(db, "SELECT count(*) FROM category WHERE merged_into IS NULL", {});
  if (!live) return std::unexpected(live.error());
  if (*live >= kMaxCategories) return Outcome("You can have up to " + std::to_string(kMaxCategories) + " categories.");
  // The highest position is taken over all rows, merged ones included, so the new category comes
  // last. In an empty table it gets 0 + 1 = 1, the number order_categories starts from too.
  auto added = execute_with(db,
                            "INSERT INTO category (name, position) VALUES (?1, (SELECT coalesce(max(position), 0) + 1 "
                            "FROM category))",
                            {*name});
  if (!added) return std::unexpected(added.error());
  return Outcome(last_insert_id(db));
}

DbResult<bool> merge_category(const Database& db, std::int64_t id, std::int64_t into) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  // Merging a category into itself would set its merged_into to its own id, and it would vanish
  // from the live ones.
  if (id == into) return false;
  for (std::int64_t each : {id, into}) {
    auto live = exists_live(db, each);
    if (!live) return std::unexpected(live.error());
    if (!*live) return false;
  }
  for (const char* sql : kMoveRows) {
    if (auto r = execute_with(db, sql, {id, into}); !r) return std::unexpected(r.error());
  }
  // Categories merged into this one earlier are pointed at the new target as well. If 1 was merged
  // into 2 and 2 now goes into 3, both 1 and 2 name 3, so no chain has to be followed.
  if (auto r = execute_with(db, "UPDATE category SET merged_into = ?2 WHERE id = ?1 OR merged_into = ?1", {id, into});
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return true;
}

DbResult<void> order_categories(const Database& db, const std::vector<std::int64_t>& ids) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto stored = read_integers(db, "SELECT id FROM category WHERE merged_into IS NULL ORDER BY position, id", {});
  if (!stored) return std::unexpected(stored.error());
  std::vector<std::int64_t> live = std::move(*stored);
  // An id's rank is its first place in the request; a live category the request doesn't name ranks
  // behind all the named ones.
  auto key = [&ids](std::int64_t id) {
    auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(it - ids.begin());
  };
  // The sort has to be stable so that unnamed categories keep their former order. With 1, 2, 3, 4
  // stored and 3, 1 requested the result is 3, 1, 2, 4. Requested ids that aren't live have no
  // effect, since only live rows are sorted.
  std::stable_sort(live.begin(), live.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
  std::int64_t position = 1;
  for (std::int64_t id : live) {
    if (auto r = execute_with(db, "UPDATE category SET position = ?2 WHERE id = ?1", {id, position++}); !r) {
      return std::unexpected(r.error());
    }
  }
  return tx->commit();
}

DbResult<bool> delete_category(const Database& db, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto deleted = execute_with(db, "DELETE FROM category WHERE id = ?1 AND merged_into IS NULL", {id});
  if (!deleted) return std::unexpected(deleted.error());
  // Returns before any contact, note or shortcut is touched, so the id of a merged category clears
  // nothing.
  if (*deleted == 0) return false;
  for (const char* sql : kClearRows) {
    if (auto r = execute_with(db, sql, {id}); !r) return std::unexpected(r.error());
  }
  // Rows merged into the deleted category have lost their successor and go too. Removing them may
  // leave others without one, so the pass is repeated until it deletes nothing.
  for (;;) {
    auto gone = execute_with(db,
                             "DELETE FROM category WHERE merged_into IS NOT NULL AND merged_into NOT IN (SELECT id "
                             "FROM category)",
                             {});
    if (!gone) return std::unexpected(gone.error());
    if (*gone == 0) break;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return true;
}

FunctionResult categories_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  std::optional<std::int64_t> id;
  // A missing or null id asks for a new category. An id of any other kind that isn't a whole
  // number is refused, so a malformed rename can't add a category by mistake.
  if (!member_or_null(data, "id").is_null()) {
    auto n = category_number_argument(data, "id");
    if (!n) return std::unexpected(n.error());
    id = *n;
  }
  const Json& name_value = member_or_null(data, "name");
  // A name that isn't text becomes empty, and check_category_name then answers with its request to
  // enter a name.
  const std::string name = name_value.is_string() ? name_value.get<std::string>() : std::string();
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto outcome = apply_change(app, [&](const Database& db) { return save_category(db, id, name); });
  if (!outcome) return std::unexpected(outcome.error());
  if (const auto* saved = std::get_if<std::int64_t>(&*outcome)) return Json{{"id", *saved}};
  const std::string& message = std::get<std::string>(*outcome);
  return std::unexpected(worker_error_with(message == kGone ? "not_found" : "bad_argument", message));
}

FunctionResult categories_order_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  const Json& ids = member_or_null(data, "ids");
  // An empty array is accepted: it keeps the present order and only numbers the positions from 1
  // again.
  if (!ids.is_array()) return std::unexpected(worker_error("bad_argument", "give the \"ids\" in order"));
  const std::vector<std::int64_t> order = integer_list(ids);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done = apply_change(app, [&](const Database& db) { return order_categories(db, order); });
  if (!done) return std::unexpected(done.error());
  return Json::object();
}

FunctionResult categories_merge_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = category_number_argument(data, "id");
  if (!id) return std::unexpected(id.error());
  auto into = category_number_argument(data, "into");
  if (!into) return std::unexpected(into.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto merged = apply_change(app, [&](const Database& db) { return merge_category(db, *id, *into); });
  if (!merged) return std::unexpected(merged.error());
  // One answer covers an id that isn't live on either side and a category merged into itself.
  if (!*merged) return std::unexpected(worker_error("not_found", kGone));
  // The answer names the category that remains, not the one merged away.
  return Json{{"id", *into}};
}

FunctionResult categories_delete_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = category_number_argument(data, "id");
  if (!id) return std::unexpected(id.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto deleted = apply_change(app, [&](const Database& db) { return delete_category(db, *id); });
  if (!deleted) return std::unexpected(deleted.error());
  if (!*deleted) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", *id}};
}

}  // namespace jix
