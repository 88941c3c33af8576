// One running server per server root: a long-running start holds an exclusive flock on the
// file `qvserver.lock` in the root for its whole life, with its process ID written in it. The
// file is opened close-on-exec, so no program the server starts holds the lock, and the kernel
// lets go of it when the process ends, however it ends. The file itself stays.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace qv::site {

inline constexpr std::string_view kRootLockFile = "qvserver.lock";

// The held lock; released when the last reference goes.
class RootLock {
 public:
  RootLock(int fd, std::filesystem::path root) : fd_(fd), root_(std::move(root)) {}
  ~RootLock();
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  // Whether this is the lock of `root` (the same folder, however it is named).
  bool covers(const std::filesystem::path& root) const;

 private:
  int fd_;
  std::filesystem::path root_;
};

// Takes the lock of `root` without waiting. Held by another process: "{root} is in use by a
// server already running there (process {pid})", the ID read from the file.
Result<std::shared_ptr<RootLock>> lock_server_root(const std::filesystem::path& root);

// Makes a data folder with its parents ("making the data folder {}" over the system's reason)
// and takes its lock, named by the folder's canonical path.
Result<std::shared_ptr<RootLock>> lock_data_folder(const std::filesystem::path& folder);

// The lock of `root`: `held` when it covers that root, else the root's own, taken now.
Result<std::shared_ptr<RootLock>> lock_server_root(const std::filesystem::path& root, std::shared_ptr<RootLock> held);

}  // namespace qv::site
