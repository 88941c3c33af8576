// Categories: one shared list, in the user's order, that contacts, notes, shortcuts and vault
// entries are grouped by. A merged category stays in the table pointing at the one it went
// into, so records that keep an old id inside a sealed payload still find it; the category map
// resolves such ids. The four worker functions that change the list write no audit row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

inline constexpr std::size_t kCategoryNameChars = 40;
inline constexpr std::int64_t kMaxCategories = 100;

// A whole-number member, else "give the category's "{key}"".
std::expected<std::int64_t, qv::worker::FunctionError> category_number_argument(const qv::Json& data,
                                                                               std::string_view key);

// The name with its white-space runs made single spaces and its ends trimmed, or the message
// for the user.
std::expected<std::string, std::string> check_category_name(std::string_view text);

DbResult<std::optional<std::int64_t>> live_category_named(const Database& db, std::string_view name);

// The saved category's id, or a message for the user; no transaction of its own.
DbResult<std::variant<std::int64_t, std::string>> save_category(const Database& db, std::optional<std::int64_t> id,
                                                                std::string_view name);
// False when refused (nothing changed).
DbResult<bool> merge_category(const Database& db, std::int64_t id, std::int64_t into);
DbResult<void> order_categories(const Database& db, const std::vector<std::int64_t>& ids);
DbResult<bool> delete_category(const Database& db, std::int64_t id);

// The live category that a stored id stands for.
struct MappedCategory {
  std::int64_t id = 0;
  std::string name;
};
using CategoryMap = std::unordered_map<std::int64_t, MappedCategory>;

DbResult<CategoryMap> load_category_map(const Database& db);
// The mapped id (a JSON number) and name, or JSON null and "".
std::pair<qv::Json, std::string> map_category(const CategoryMap& map, const qv::Json& stored);
// The live categories' names in their order.
DbResult<std::vector<std::string>> category_names(const Database& db);
// The live category of that name, found or made; none when the name is refused.
DbResult<std::optional<std::int64_t>> find_or_create_category(const Database& db, std::string_view name);
// Sets an import record's "category_id" from its "category" name (null when blank or refused).
DbResult<void> resolve_category_argument(const Database& db, qv::Json& record);

qv::worker::FunctionResult categories_save_function(App& app, const qv::Json& data,
                                                    const qv::worker::FunctionCall& call);
qv::worker::FunctionResult categories_order_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
qv::worker::FunctionResult categories_merge_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
qv::worker::FunctionResult categories_delete_function(App& app, const qv::Json& data,
                                                      const qv::worker::FunctionCall& call);

}  // namespace jix
