/*
 * Returns the last lines of a site's newest program output file, reading at most a fixed tail as
 * measured when the file is opened. The file is picked by name, its end is decoded and split into
 * lines, and the result is trimmed to the limit. A missing folder or file, or a failed read, gives
 * an empty list.
 */
#include "qvserver/src/siteadmin/site_log_tail.hpp"

#include <fstream>
#include <optional>
#include <system_error>

#include "qvserver/src/lib/stream_read.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

namespace {

// "<prefix><10 of digits or '-'>.log"
bool is_output_file_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".log";
  // The exact length keeps site "shop" from matching files of "shop-eu", whose names are three
  // characters longer.
  if (name.size() != prefix.size() + 10 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), 10))
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<std::filesystem::path> newest_output_file(const std::filesystem::path& folder, std::string_view site) {
  const std::string prefix = "process-" + std::string(site) + "-";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> best;
  std::string best_name;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8_replacing(it->path().filename().native());
    if (!is_output_file_name(name, prefix)) continue;
    // Matching names have equal length, so plain text order decides, not the modification time.
    if (!best || name > best_name) {
      best = it->path();
      best_name = name;
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> site_log_tail(const std::filesystem::path& folder, std::string_view site,
                                       std::size_t limit) {
  const auto file = newest_output_file(folder, site);
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(*file, ec);
  // An unknown size means reading from the beginning.
  if (ec) size = 0;
  // The comparison prevents unsigned wrap-around; with a cap of 100, a 250-byte file starts at
  // 150.
  const std::uintmax_t start = size > kSiteLogTailBytes ? size - kSiteLogTailBytes : 0;
  if (start > 0 && !in.seekg(static_cast<std::streamoff>(start))) return {};
  const auto bytes = read_rest(in);
  if (!bytes) return {};
  const std::string text = utf8_replacing(*bytes);

  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.emplace_back(text.substr(begin));
      break;
    }
    std::size_t line_end = end;
    if (line_end > begin && text[line_end - 1] == '\r') --line_end;
    lines.emplace_back(text.substr(begin, line_end - begin));
    begin = end + 1;
  }
  // The cut may fall inside a line or a character, so the first piece is dropped.
  if (start > 0 && !lines.empty()) lines.erase(lines.begin());
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

}  // namespace qv
