/*
 * Carries out file operations on lettered paths by turning each path into one of this machine and
 * passing it to the installed layer, whose default methods use POSIX calls and the standard
 * library. A path that can't be turned into a native one stops before the layer is reached, as an
 * error, an empty result or nothing done. The layer sits in one process-wide slot behind a mutex,
 * and an operation takes its own reference to it first. The path joiners at the end work on text
 * alone and touch no file.
 */
#include "jix-worker/src/app/drive_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/drives.hpp"

namespace jix {
namespace {

// Guards only the slot; no file operation runs while it is held, so a slow drive doesn't block a
// swap of the layer.
std::mutex layer_mutex;
std::shared_ptr<FileLayer>& layer_slot() {
  static std::shared_ptr<FileLayer> slot = std::make_shared<FileLayer>();
  return slot;
}

// Returning a shared pointer by value keeps the layer alive for the operation under way, even if
// another is installed meanwhile.
std::shared_ptr<FileLayer> layer() {
  std::lock_guard lock(layer_mutex);
  return layer_slot();
}

// Picks the message by the path's first two characters: "\\server\share" or "//server/share" gets
// the network wording, "E:\jix.db" the missing drive one.
qv::Error no_drive(std::string_view path) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    return qv::Error("this machine doesn't reach network or device paths");
  }
  return qv::Error("no drive holds " + std::string(path));
}

// Both paths on this machine, for the operations that take two.
qv::Result<std::pair<std::string, std::string>> native_pair(std::string_view from, std::string_view to) {
  auto a = qv::platform::native_path(from);
  if (!a) return std::unexpected(no_drive(from));
  auto b = qv::platform::native_path(to);
  if (!b) return std::unexpected(no_drive(to));
  return std::pair{std::move(*a), std::move(*b)};
}

qv::Error errno_error(const std::string& what, int err) {
  return qv::Error(what + ": " + std::strerror(err));
}

}  // namespace

// Follows symbolic links, and gives none for a folder or a device as well as for a missing file.
std::optional<DriveStamp> FileLayer::stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  DriveStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 5 s and 20 ns give 5,000,000,020.
  s.write_time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

// lstat looks at the entry itself, so a symbolic link whose target is gone counts as present here
// although stamp gives none for it.
bool FileLayer::exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// POSIX rename replaces an existing target file in one step, but fails when the two paths are on
// different file systems.
qv::Result<void> FileLayer::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(errno_error("couldn't rename " + from + " to " + to, errno));
  }
  return {};
}

void FileLayer::remove(const std::string& path) { (void)::unlink(path.c_str()); }

qv::Result<void> FileLayer::make_folders(const std::string& path) {
  std::error_code ec;
  // A folder that already exists is no error, so the outcome is judged by the error code and not
  // by the returned bool.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(qv::Error("couldn't make the folder " + path + ": " + ec.message()));
  return {};
}

std::optional<std::vector<FolderEntry>> FileLayer::list(const std::string& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<FolderEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Its own error code keeps a failure on one entry, such as a file deleted during the listing,
    // from ending the loop: that entry is left out.
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    out.push_back({it->path().filename().string(), static_cast<std::uint64_t>(size)});
  }
  return out;
}

std::optional<std::string> FileLayer::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Inserting an empty buffer sets the fail bit of the string stream only, which isn't checked, so
  // an empty file gives an empty string and not none.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Truncates the target in place, so a failure leaves it empty or partly written; replace_text_file
// therefore points this at a side file.
qv::Result<void> FileLayer::write(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("couldn't write " + path, errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the 6 that
  // start at offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_error("couldn't write " + path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_error("couldn't write " + path, err));
  }
  if (::close(fd) != 0) return std::unexpected(errno_error("couldn't write " + path, errno));
  return {};
}

// The source is opened first, so a missing source leaves the target untouched; after that the
// target is truncated at once.
qv::Result<void> FileLayer::copy(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(errno_error("couldn't read " + from, errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(errno_error("couldn't write " + to, err));
  }
  // Takes the error number by value, so it is read before the two closes can change it.
  auto fail = [&](const std::string& what, int err) -> qv::Result<void> {
    ::close(in);
    ::close(out);
    return std::unexpected(errno_error(what, err));
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("couldn't read " + from, errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("couldn't write " + to, errno);
      }
      done += w;
    }
  }
  if (::fsync(out) != 0) return fail("couldn't write " + to, errno);
  ::close(in);
  // Both descriptors are already given up here, so the fail helper, which would close them again,
  // isn't used.
  if (::close(out) != 0) return std::unexpected(errno_error("couldn't write " + to, errno));
  return {};
}

qv::Result<void> FileLayer::sync(const std::string& path) {
  // Read-only because a folder can't be opened for writing, and fsync on Linux accepts such a
  // descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("couldn't open " + path, errno));
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_error("couldn't flush " + path, err));
  }
  ::close(fd);
  return {};
}

// Operations that already hold the previous layer finish on it; the swap affects those that fetch
// the layer afterwards.
std::shared_ptr<FileLayer> install_file_layer(std::shared_ptr<FileLayer> next) {
  if (!next) next = std::make_shared<FileLayer>();
  std::lock_guard lock(layer_mutex);
  return std::exchange(layer_slot(), std::move(next));
}

std::optional<DriveStamp> file_stamp(std::string_view path) {
  auto n = qv::platform::native_path(path);
  if (!n) return std::nullopt;
  return layer()->stamp(*n);
}

bool file_present(std::string_view path) {
  auto n = qv::platform::native_path(path);
  return n && layer()->exists(*n);
}

// The new name isn't flushed here; a caller that needs it to survive a power cut syncs the folder
// with sync_to_drive.
qv::Result<void> rename_file(std::string_view from, std::string_view to) {
  auto paths = native_pair(from, to);
  if (!paths) return std::unexpected(paths.error());
  return layer()->rename(paths->first, paths->second);
}

void remove_file(std::string_view path) {
  if (auto n = qv::platform::native_path(path)) layer()->remove(*n);
}

qv::Result<void> make_folders(std::string_view path) {
  auto n = qv::platform::native_path(path);
  if (!n) return std::unexpected(no_drive(path));
  return layer()->make_folders(*n);
}

std::optional<std::vector<FolderEntry>> list_folder(std::string_view path) {
  auto n = qv::platform::native_path(path);
  if (!n) return std::nullopt;
  return layer()->list(*n);
}

std::optional<std::string> read_text_file(std::string_view path) {
  auto n = qv::platform::native_path(path);
  if (!n) return std::nullopt;
  return layer()->read(*n);
}

qv::Result<void> copy_file(std::string_view from, std::string_view to) {
  auto paths = native_pair(from, to);
  if (!paths) return std::unexpected(paths.error());
  return layer()->copy(paths->first, paths->second);
}

qv::Result<void> sync_to_drive(std::string_view path) {
  auto n = qv::platform::native_path(path);
  if (!n) return std::unexpected(no_drive(path));
  return layer()->sync(*n);
}

qv::Result<void> replace_text_file(std::string_view path, std::string_view text) {
  auto n = qv::platform::native_path(path);
  if (!n) return std::unexpected(no_drive(path));
  // One reference serves the write, the rename and the clean-up, so a layer installed midway can't
  // split the sequence.
  auto fs = layer();
  const std::string part = *n + ".part";
  // The side file lies in the target's folder, which lets the rename replace the target in one
  // step, and its bytes are flushed before it takes the final name. On failure the old target
  // stays and the side file is removed.
  if (auto w = fs->write(part, text); !w) {
    fs->remove(part);
    return w;
  }
  if (auto r = fs->rename(part, *n); !r) {
    fs->remove(part);
    return r;
  }
  return {};
}

std::string sibling_path(std::string_view path, std::string_view name) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    // "E:jix.db" keeps its drive; a bare name is in the working folder.
    if (path.size() >= 2 && path[1] == ':') return std::string(path.substr(0, 2)) + std::string(name);
    return std::string(name);
  }
  // Keeping the separator itself makes a file in the root work: "E:\jix.db" with "backups" gives
  // "E:\backups".
  return std::string(path.substr(0, cut + 1)) + std::string(name);
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // A backslash anywhere wins over a slash, and a folder with neither gets a backslash: "E:" and
  // "a.db" give "E:\a.db". An empty folder gives the bare name.
  char sep = folder.find('\\') != std::string_view::npos ? '\\'
             : folder.find('/') != std::string_view::npos ? '/'
                                                          : '\\';
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += sep;
  out += name;
  return out;
}

}  // namespace jix
