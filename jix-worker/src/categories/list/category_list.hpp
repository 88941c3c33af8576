// "categories.list": the live categories in the user's order, each with its counts of contacts,
// notes and shortcuts and, while the secure area is open, of vault entries ("logins"). The data
// key is only read when it is there; the secure area's activity time isn't renewed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// {"logins_counted", "rows"}. `vault_categories` holds the stored category id of every live
// readable vault entry; without it "logins" is null. An entry counts under the live category
// its id maps to, so one of a merged category counts under the one it went into.
DbResult<qv::Json> list_categories(const Database& db,
                                   const std::optional<std::vector<std::int64_t>>& vault_categories);

qv::worker::FunctionResult categories_list_function(App& app, const qv::Json& data,
                                                    const qv::worker::FunctionCall& call);

}  // namespace jix
