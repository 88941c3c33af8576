// Where the old per-site settings files lie: <folder>/site-settings/<name>.json.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

inline std::filesystem::path site_settings_file_path(const std::filesystem::path& folder,
                                                     std::string_view host_name) {
  return folder / "site-settings" / (std::string(host_name) + ".json");
}

}  // namespace qv
