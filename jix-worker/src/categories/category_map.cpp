// The category map and the category look-ups that other records use.
#include <unordered_map>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;

// Reads the whole table first and then follows merged_into in memory, so a chain of merges costs
// no further queries. With 3 merged into 5, 5 merged into 9 and 9 live, the ids 3, 5 and 9 are all
// mapped to 9 and its name.
DbResult<CategoryMap> load_category_map(const Database& db) {
  struct Row {
    std::string name;
    std::optional<std::int64_t> merged_into;
  };
  std::unordered_map<std::int64_t, Row> rows;
  std::vector<std::int64_t> order;
  auto st = Statement::prepare(db, "SELECT id, name, merged_into FROM category");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    auto name = st->read_text(1);
    if (!name) return std::unexpected(name.error());
    auto merged = st->read_optional_integer(2);
    if (!merged) return std::unexpected(merged.error());
    rows[*id] = Row{std::move(*name), *merged};
    order.push_back(*id);
  }
  CategoryMap map;
  for (std::int64_t start : order) {
    std::int64_t current = start;
    std::size_t steps = 0;
    // A chain without a loop has fewer links than the table has rows, so the step limit only stops
    // a walk that goes round in a loop.
    for (auto it = rows.find(current); it != rows.end() && it->second.merged_into && steps <= rows.size();
         it = rows.find(current)) {
      current = *it->second.merged_into;
      ++steps;
    }
    auto end = rows.find(current);
    // A walk that ends at a missing row, or at one that is still merged, leaves its id out of the
    // map, and map_category then gives null for it.
    if (end != rows.end() && !end->second.merged_into) map[start] = MappedCategory{current, end->second.name};
  }
  return map;
}

std::pair<Json, std::string> map_category(const CategoryMap& map, const Json& stored) {
  if (auto id = whole_number(stored)) {
    if (auto it = map.find(*id); it != map.end()) return {Json(it->second.id), it->second.name};
  }
  return {Json(nullptr), std::string()};
}

DbResult<std::vector<std::string>> category_names(const Database& db) {
  auto st = Statement::prepare(db, "SELECT name FROM category WHERE merged_into IS NULL ORDER BY position, id");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> names;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return names;
    auto name = st->read_text(0);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
}

DbResult<std::optional<std::int64_t>> find_or_create_category(const Database& db, std::string_view text) {
  auto name = check_category_name(text);
  if (!name) return std::optional<std::int64_t>();
  auto found = live_category_named(db, *name);
  // A failed look-up and a found id both leave here; only a name that no live category has goes on
  // to be saved.
  if (!found || *found) return found;
  auto saved = save_category(db, std::nullopt, *name);
  if (!saved) return std::unexpected(saved.error());
  if (const auto* id = std::get_if<std::int64_t>(&*saved)) return std::optional<std::int64_t>(*id);
  // save_category refused with a message for the user; the message is dropped, because callers
  // here only need to know that there is no id.
  return std::optional<std::int64_t>();
}

DbResult<void> resolve_category_argument(const Database& db, Json& record) {
  if (!record.is_object()) return {};
  Json value = nullptr;
  const Json& category = member_or_null(record, "category");
  if (category.is_string() && !trim_white(category.get_ref<const std::string&>()).empty()) {
    auto id = find_or_create_category(db, category.get_ref<const std::string&>());
    if (!id) return std::unexpected(id.error());
    if (*id) value = **id;
  }
  // Set on every object that gets this far, so a "category_id" that came with the record is
  // overwritten, with null when no category was resolved.
  record["category_id"] = std::move(value);
  return {};
}

}  // namespace jix
