// One running server per server root: a long-running start holds an exclusive flock on the
// file `qvserver.lock` in the root for its whole life, with its process ID written in it. The
// file is opened close-on-exec, so no program the server starts holds the lock, and the kernel
// lets go of it when the process ends, however it ends. The file itself stays.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace qv::site {

inline constexpr std::string_view kRootLockFile = "qvserver.lock";

// The held lock; released when the last reference goes.
class RootLock {
 public:
  explicit RootLock(int fd) : fd_(fd) {}
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_;
};

// Takes the lock of `root` without waiting. Held by another process: "{root} is in use by a
// server already running there (process {pid})", the ID read from the file.
Result<std::shared_ptr<RootLock>> lock_server_root(const std::filesystem::path& root);

}  // namespace qv::site
