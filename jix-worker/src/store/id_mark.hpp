// Ids that never come back. SQLite gives a table without AUTOINCREMENT max(id) + 1, so purging
// the newest row would hand its id to the next record, and old links, audit rows and exports
// naming it would point at the new one. The tables of sealed and linked records take their ids
// from here instead: one more than both the largest id and a mark kept in `meta` under
// "<table>_id_mark", which never goes down. A new database still hands out 1, 2, 3.
#pragma once

#include <cstdint>

#include "jix-worker/src/store/database.hpp"

namespace jix {

enum class IdTable { vault_entry, bank, card, contact };

// The id for the next row of `table`; the mark moves to it in the caller's transaction.
DbResult<std::int64_t> next_id(const Database& db, IdTable table);

// Raises the mark of `table` to at least `purged_id` (after a purge), in the caller's
// transaction.
DbResult<void> raise_id_mark(const Database& db, IdTable table, std::int64_t purged_id);

}  // namespace jix
