/*
 * Writes a file whole by way of a temporary sibling: PendingFile::write creates, fills, syncs and
 * closes it, and commit renames it over the final name. The object owns the temporary file through
 * temp_: a non-empty path means the file is still to be renamed or unlinked, and moving from the
 * object, committing or discarding empties it. The temporary file lies in the final folder because
 * rename works only within one file system.
 */
#include "platform/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/random.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

// A temporary file's name: ".", the final name, this mark and 16 hexadecimal digits.
constexpr std::string_view kPendingMark = ".tmp-";

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Makes a rename in the folder durable, since syncing the file alone doesn't cover its directory
// entry. An empty path, from a file name without a folder, means the current folder.
IoResult<void> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const int rc = ::fsync(fd);
  // Kept at once, because close may change errno.
  const int err = errno;
  ::close(fd);
  // A file system that can't sync folders (EINVAL) has nothing more to do.
  if (rc != 0 && err != EINVAL) return std::unexpected(errno_code(err));
  return {};
}

}  // namespace

bool is_pending_name(std::string_view name, std::string_view final_name) {
  // "." + the final name + kPendingMark + 16 hexadecimal digits.
  if (name.size() != 1 + final_name.size() + kPendingMark.size() + 16 || !name.starts_with('.')) return false;
  // The length check above keeps each remove_prefix in range and leaves exactly 16 characters for
  // the digits; for "jix.db" a name has 1 + 6 + 5 + 16 = 28.
  name.remove_prefix(1);
  if (!name.starts_with(final_name)) return false;
  name.remove_prefix(final_name.size());
  if (!name.starts_with(kPendingMark)) return false;
  name.remove_prefix(kPendingMark.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

IoResult<PendingFile> PendingFile::write(fs::path final_path, std::string_view bytes, mode_t mode) {
  const fs::path folder = final_path.parent_path();
  int fd = -1;
  fs::path temp;
  // O_EXCL fails with EEXIST when the name is in use, and only then is another random name tried,
  // at most 16 times.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random_u64()));
    std::string name = ".";
    name += final_path.filename().string();
    name += kPendingMark;
    name += digits;
    temp = folder / name;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(errno_code(EEXIST));
  // From here on an early return unlinks the temporary file through `pending`.
  PendingFile pending(std::move(final_path), temp);
  UniqueFd owned(fd);
  // The umask may have narrowed the mode at creation.
  if (::fchmod(fd, mode) != 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that takes no bytes could repeat forever, so it counts as an I/O error.
    if (n == 0) return std::unexpected(errno_code(EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  // Closed by hand so that its error is seen; release() takes the descriptor from `owned` first,
  // so it isn't closed twice.
  if (::close(owned.release()) != 0) return std::unexpected(last_error());
  return pending;
}

// A moved-from path has no guaranteed value, so exchange empties it; a name left there would make
// the source's destructor unlink the file.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : final_(std::move(o.final_)), temp_(std::exchange(o.temp_, fs::path())) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    final_ = std::move(o.final_);
    temp_ = std::exchange(o.temp_, fs::path());
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

IoResult<void> PendingFile::commit() {
  if (temp_.empty()) return std::unexpected(errno_code(EINVAL));
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    const std::error_code ec = last_error();
    discard();
    return std::unexpected(ec);
  }
  // The file has its final name now, so an error from the folder sync leaves the new content in
  // place.
  temp_.clear();
  return sync_folder(final_.parent_path());
}

IoResult<void> write_file_replacing(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto pending = PendingFile::write(path, bytes, mode);
  if (!pending) return std::unexpected(pending.error());
  return pending->commit();
}

IoResult<void> create_private_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errno_code(ENOTDIR));
  }
  const fs::path parent = folder.parent_path();
  // The parent of "/" is "/" itself, and the comparison keeps the recursion from going round
  // there.
  if (!parent.empty() && parent != folder) {
    if (auto r = create_private_folders(parent); !r) return r;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

}  // namespace qv::platform
