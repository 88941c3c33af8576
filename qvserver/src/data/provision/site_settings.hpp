// A site's settings document: one JSON object in the node store under "site:<site>". The first
// change of a setting imports the site's older settings file (site-settings/<site>.json) and
// moves that file aside to <site>.json.imported.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// Sets the member `key` of the site's settings document to `value` and stores the document
// (members sorted, indented by two spaces). `folder` holds node.db. Fails with a message text:
// the store's error with its causes after ": ", or "the chosen settings of {site} are not a
// JSON object". Changes of settings in this process follow one another, so none is lost.
std::expected<void, std::string> set_site_setting(const std::filesystem::path& folder, std::string_view site,
                                                  std::string_view key, const Json& value);

}  // namespace qv
