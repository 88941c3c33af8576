/*
 * Translates ids in one pass with a lookup for each, so the result may be shorter than the input
 * and positions needn't match.
 */
#include "jix-worker/src/cards/id_map.hpp"

namespace jix {

std::vector<std::int64_t> map_ids(const std::vector<std::int64_t>& ids,
                                  const std::map<std::int64_t, std::int64_t>& new_ids) {
  std::vector<std::int64_t> mapped;
  mapped.reserve(ids.size());
  for (std::int64_t id : ids) {
    if (auto found = new_ids.find(id); found != new_ids.end()) mapped.push_back(found->second);
  }
  return mapped;
}

}  // namespace jix
