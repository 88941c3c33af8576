/*
 * Makes folder paths canonical and reads whole files through POSIX calls, returning file errors as
 * values. existing_folder passes its canonical path through strip_verbatim_prefix. read_file_bytes
 * is a layer over read_file_bytes_if_present and turns its none back into the system's text for
 * ENOENT.
 */
#include "qvserver/src/config/settings_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qv {

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.starts_with("\\\\?\\UNC\\")) return std::filesystem::path("\\\\" + text.substr(8));
  // The colon at index 5 shows a drive letter at index 4, right after the four-character prefix;
  // other paths with that prefix keep it.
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

std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path) {
  auto text = read_file_bytes_if_present(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(std::generic_category().message(ENOENT));
  return std::move(**text);
}

std::expected<std::optional<std::string>, std::string> read_file_bytes_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT counts as not present; a refused permission, say, is still an error.
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace qv
