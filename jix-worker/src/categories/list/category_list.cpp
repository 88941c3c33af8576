/*
 * Builds the rows of live categories with their counts of contacts, notes, shortcuts and logins.
 * The handler checks the session and the database, and inside the read it gathers the vault
 * entries' stored category ids if a data key is present. The list builder resolves those ids
 * through the category map and tallies them in memory, while the other counts come from subqueries
 * of one statement. The tally must be finished before the rows are read, since each row takes its
 * login count from it.
 */
#include "jix-worker/src/categories/list/category_list.hpp"

#include <string>
#include <unordered_map>
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/store/sealed_rows.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "qv-worker/src/lib/unicode_text.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

DbResult<Json> list_categories(const Database& db,
                               const std::optional<std::vector<std::int64_t>>& vault_categories) {
  auto map = load_category_map(db);
  if (!map) return std::unexpected(std::move(map.error()));
  std::unordered_map<std::int64_t, std::int64_t> logins;
  if (vault_categories) {
    for (std::int64_t stored : *vault_categories) {
      // Ids that the map can't resolve are counted nowhere, so the logins may add up to less than
      // the number of entries.
      if (auto it = map->find(stored); it != map->end()) ++logins[it->second.id];
    }
  }
  // These counts compare category_id with the live id directly and don't follow merges, unlike the
  // login tally; records in the trash are left out.
  auto st = Statement::prepare(
      db,
      "SELECT g.id, g.name, "
      "(SELECT count(*) FROM contact x WHERE x.category_id = g.id AND x.deleted_at IS NULL), "
      "(SELECT count(*) FROM note x WHERE x.category_id = g.id AND x.deleted_at IS NULL), "
      "(SELECT count(*) FROM shortcut x WHERE x.category_id = g.id AND x.deleted_at IS NULL) "
      "FROM category g WHERE g.merged_into IS NULL ORDER BY g.position, g.id");
  if (!st) return std::unexpected(std::move(st.error()));
  Json rows = Json::array();
  auto done = each_row(*st, [&](const Statement& s) -> DbResult<void> {
    auto id = s.read_integer(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = s.read_text(1);
    if (!name) return std::unexpected(std::move(name.error()));
    auto contacts = s.read_integer(2);
    if (!contacts) return std::unexpected(std::move(contacts.error()));
    auto notes = s.read_integer(3);
    if (!notes) return std::unexpected(std::move(notes.error()));
    auto shortcuts = s.read_integer(4);
    if (!shortcuts) return std::unexpected(std::move(shortcuts.error()));
    Json count = nullptr;
    if (vault_categories) {
      auto it = logins.find(*id);
      // Zero means the vault was read and has no entry here; null means the vault wasn't read.
      count = it == logins.end() ? 0 : it->second;
    }
    // Worked out before the row is built, because the name is moved into the row.
    const bool banking = qv::lower_text(*name) == "banking";
    rows.push_back(Json{{"banking", banking},
                        {"contacts", *contacts},
                        {"id", *id},
                        {"logins", std::move(count)},
                        {"name", std::move(*name)},
                        {"notes", *notes},
                        {"shortcuts", *shortcuts}});
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return Json{{"logins_counted", vault_categories.has_value()}, {"rows", std::move(rows)}};
}

FunctionResult categories_list_function(App& app, const Json& data, const FunctionCall& /*call*/) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // The key is used when the secure area happens to be open; its activity time isn't renewed.
  return read_memory(app, [&](const Database& db) -> DbResult<Json> {
    std::optional<std::vector<std::int64_t>> vault_categories;
    if (app.data_key) {
      auto ids = vault_entries_per_category(db, *app.data_key);
      if (!ids) return std::unexpected(std::move(ids.error()));
      vault_categories = std::move(*ids);
    }
    return list_categories(db, vault_categories);
  });
}

}  // namespace jix
