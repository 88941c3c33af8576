// The one-shot commands on a node's settings and store: --to-store, --export, --import and
// --list-sites. Each writes its own result to standard output and returns its first failure.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/node_settings.hpp"

namespace qv::site {

Result<void> to_store_command(const std::filesystem::path& config);
Result<void> export_store_command(const std::filesystem::path& config, const std::filesystem::path& file);
Result<void> import_store_command(const std::filesystem::path& file, const std::filesystem::path& data_folder);
Result<void> list_sites_command(const std::filesystem::path& config);

// One URL per domain: https on the first https address's port when the host has one, else
// http on its first http address's port (80 without one); the scheme's default port left out.
std::vector<std::string> site_links(const HostSettings& host);

// The hosts that are not served: the rejected names, then the inactive ones.
std::vector<std::string> left_out_names(const NodeSettings& settings);

// The --list-sites object for loaded settings and the names of the store's sites rows.
Json site_listing(const NodeSettings& settings, const std::vector<std::string>& store_sites);

}  // namespace qv::site
