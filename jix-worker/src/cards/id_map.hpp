// Carrying references across an import: the ids a list names in an export file, mapped to the
// ids the records they name were given in this database.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace jix {

// In the list's order, the new id of every id the map holds; ids it doesn't hold are dropped
// (repeats are kept).
std::vector<std::int64_t> map_ids(const std::vector<std::int64_t>& ids,
                                  const std::map<std::int64_t, std::int64_t>& new_ids);

}  // namespace jix
