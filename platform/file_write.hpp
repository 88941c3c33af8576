// Replacing a file whole: the bytes go to a fresh temporary file in the same folder, which is
// synced and renamed over the final name, and the folder is synced. A reader sees the old file
// or the new one, never a part; a failure leaves no temporary file behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/socket.hpp"

namespace qv::platform {

// A temporary file written whole and synced, waiting to be renamed over its final name.
// Dropping it without `commit` removes the temporary file.
class PendingFile {
 public:
  // Creates the temporary file (O_EXCL|O_NOFOLLOW|O_CLOEXEC, `mode`) beside `final_path`,
  // writes `bytes` and syncs it.
  static IoResult<PendingFile> write(std::filesystem::path final_path, std::string_view bytes, mode_t mode);

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Renames the temporary file over the final name and syncs the folder. On failure the
  // temporary file is removed.
  IoResult<void> commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  PendingFile(std::filesystem::path final_path, std::filesystem::path temp)
      : final_(std::move(final_path)), temp_(std::move(temp)) {}
  void discard();
  std::filesystem::path final_;
  std::filesystem::path temp_;  // empty once renamed or removed
};

// Whether `name` is that of a temporary file PendingFile::write makes for a file named
// `final_name` (what a process killed before the rename leaves behind).
bool is_pending_name(std::string_view name, std::string_view final_name);

// PendingFile::write, then commit.
IoResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `folder` and its missing parents, each new one with mode 0700.
IoResult<void> create_private_folders(const std::filesystem::path& folder);

}  // namespace qv::platform
