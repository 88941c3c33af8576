// The "shortcuts" member of the export file: the records the export writes, and bringing one
// back into a database whose shortcut table is empty. A shortcut travels with its organization
// and category by name and its log-ins as the file's password entry ids; its check results and
// icon stay behind. Both run on the caller's connection; the import nests in the caller's
// transaction as a savepoint.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// The live shortcuts by name ignoring ASCII case, then id, each as the shortcut object without
// its id, trash time, icon, site, check results and link ids, with "organization" (the name)
// while the organization is live.
DbResult<qv::Json> export_shortcuts(const Database& db);

// Brings one exported record in as a new shortcut; its log-ins are mapped through `entry_ids`
// (the file's password entry ids to this database's), the ids the map lacks dropped. False when
// the record can't be read as a shortcut, and then nothing of it is written: not even the
// organization or category it named.
DbResult<bool> import_shortcut(const Database& db, const qv::Json& record,
                               const std::unordered_map<std::int64_t, std::int64_t>& entry_ids);

}  // namespace jix
