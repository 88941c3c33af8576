// The browser files built into the program: every file under qvserver/assets, byte for byte,
// by its path below that folder ("shared/quarvel.js", "console/page.html"), with the content
// type its extension gives. The console and every site administration serve them from here.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "qvserver/src/webassets/web_asset_names.hpp"

namespace qv {

struct WebAsset {
  std::string_view name;
  std::string_view content_type;
  std::string_view bytes;
};

// Every built-in file, sorted by name.
std::span<const WebAsset> web_assets();

// The file of that name, or null.
const WebAsset* find_web_asset(std::string_view name);

// The place of a name in web_assets(), found while compiling: code that needs a file names it
// through this, so a file missing from the tree fails the build.
consteval std::size_t web_asset_index(std::string_view name) {
  const auto& names = webassets_generated::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  throw "no such file under qvserver/assets";  // not a constant expression: the build fails here
}

// The file at an index that web_asset_index gave.
const WebAsset& web_asset(std::size_t index);

}  // namespace qv
