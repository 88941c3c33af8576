#include "qvserver/src/config/settings_paths.hpp"

#include <string>
#include <system_error>

namespace qv {

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.starts_with("\\\\?\\UNC\\")) return std::filesystem::path("\\\\" + text.substr(8));
  if (text.starts_with("\\\\?\\") && text.size() > 5 && text[5] == ':') {
    return std::filesystem::path(text.substr(4));
  }
  return path;
}

std::optional<std::filesystem::path> existing_folder(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  if (!std::filesystem::is_directory(canonical, ec) || ec) return std::nullopt;
  return strip_verbatim_prefix(canonical);
}

}  // namespace qv
