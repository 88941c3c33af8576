/*
 * Looks built-in files up by name with a binary search, which relies on web_assets() being sorted
 * by name, or directly by index.
 */
#include "qvserver/src/webassets/web_assets.hpp"

#include <algorithm>

namespace qv {

const WebAsset* find_web_asset(std::string_view name) {
  const auto all = web_assets();
  const auto it = std::lower_bound(all.begin(), all.end(), name,
                                   [](const WebAsset& asset, std::string_view key) { return asset.name < key; });
  return it != all.end() && it->name == name ? &*it : nullptr;
}

const WebAsset& web_asset(std::size_t index) { return web_assets()[index]; }

}  // namespace qv
