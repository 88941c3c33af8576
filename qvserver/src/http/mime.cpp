/*
 * Finds a content type by cutting the extension from a path, lower-casing it and searching a fixed
 * table in order.
 */
#include "qvserver/src/http/mime.hpp"

#include <array>
#include <string>
#include <utility>

namespace qv {
namespace {

// Keys must be lower case, because the lookup folds only the path's extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

}  // namespace

std::optional<std::string_view> mime_type_for(std::string_view path) {
  // Cutting at the last separator first keeps a dot in a directory out of it: "v1.2/readme" has no
  // extension.
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Only the last part counts, so "a.tar.gz" is looked up as "gz" and gets none.
  const std::string_view ext = name.substr(dot + 1);
  // Five is the length of "woff2", the longest key; a longer key needs a higher limit here.
  if (ext.empty() || ext.size() > 5) return std::nullopt;
  std::string lower(ext);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kTypes) {
    if (e == lower) return type;
  }
  return std::nullopt;
}

}  // namespace qv
