/*
 * Holds a server root for one process through an exclusive flock on a file in it. The process ID
 * goes into the file only once the lock is held, and a process that is refused reads it from there
 * for its message. The descriptor belongs to the RootLock, whose destructor closes it and so lets
 * go of the lock.
 */
#include "src/bin/site/root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace qv::site {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string system_text(int err) { return std::strerror(err); }

// The process ID the holder wrote; "" while it hasn't yet (it writes right after locking).
std::string holder_pid(int fd) {
  // Twenty tries 50 ms apart give the holder about a second to write its ID.
  for (int attempt = 0; attempt < 20; ++attempt) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

}  // namespace

RootLock::~RootLock() { ::close(fd_); }

bool RootLock::covers(const fs::path& root) const {
  std::error_code ec;
  // Compares the folders themselves, not the spelling of the paths; a path that can't be looked up
  // counts as not covered.
  return fs::equivalent(root_, root, ec) && !ec;
}

Result<std::shared_ptr<RootLock>> lock_server_root(const fs::path& root) {
  const fs::path file = root / kRootLockFile;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error(system_text(errno)).wrap("opening the lock file " + file.string()));
  // Owns the descriptor from here on, so each error return below closes it.
  auto lock = std::make_shared<RootLock>(fd, root);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK)
      return fail(Error(system_text(err)).wrap("locking " + file.string()));
    const std::string pid = holder_pid(fd);
    return fail(root.string() + " is in use by a server already running there (process " +
                (pid.empty() ? std::string("unknown") : pid) + ")");
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  // Emptied first, because a shorter ID would leave the end of a longer one: "123" written over
  // "45678" would give the lines "123" and "8".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return fail(Error(system_text(errno)).wrap("writing " + file.string()));
  return lock;
}

Result<std::shared_ptr<RootLock>> lock_data_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).wrap("making the data folder " + folder.string()));
  const fs::path canonical = fs::canonical(folder, ec);
  return lock_server_root(ec ? folder : canonical);
}

Result<std::shared_ptr<RootLock>> lock_server_root(const fs::path& root, std::shared_ptr<RootLock> held) {
  if (held && held->covers(root)) return held;
  return lock_server_root(root);
}

}  // namespace qv::site
