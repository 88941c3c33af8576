/*
 * Builds the whole line in memory, then writes it out, going on after an interrupted or partial
 * write and giving up silently on any other error.
 */
#include "jix-worker/src/store/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace jix {

void log_line(std::string_view text) {
  std::string line;
  // Five bytes for "jix: " and one for the line feed.
  line.reserve(text.size() + 6);
  line += "jix: ";
  line += text;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace jix
