// The export's files on disk: joining a name to a place, writing a new file so that it survives
// a pulled stick, and listing the export files a place holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/export/export.hpp"
#include "platform/drives.hpp"
#include "platform/socket.hpp"

namespace jix {

using qv::Json;

namespace {

// Looks at the first two characters alone: "F:\" and "c:" are lettered, "/media/stick" isn't.
bool is_lettered(std::string_view path) {
  return path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':';
}

std::string os_error(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// write may take fewer bytes than it was offered, so the loop drops what was taken and offers the
// rest: of 10000 bytes with 4096 taken, 5904 are left for the next round.
qv::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return qv::fail(os_error("couldn't write", errno));
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return qv::fail("couldn't write: the drive took nothing");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Syncing a file doesn't promise that its name in the folder has reached the drive; that takes a
// sync of the folder itself.
qv::Result<void> sync_folder(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has no parent path and lies in the working folder.
  if (folder.empty()) folder = ".";
  qv::platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return qv::fail(os_error("couldn't open the folder to flush it", errno));
  if (::fsync(fd.get()) != 0) return qv::fail(os_error("couldn't flush the folder", errno));
  return {};
}

}  // namespace

std::string place_path(std::string_view folder, std::string_view name) {
  const char sep = is_lettered(folder) ? '\\' : '/';
  std::string out(folder);
  // "C:\exports" gets a separator and "F:\" already ends in one, so neither ends up with none or
  // two. An empty folder gives the name alone.
  if (!out.empty() && out.back() != sep) out += sep;
  out += name;
  return out;
}

qv::Result<void> write_new_file(std::string_view path, std::string_view bytes) {
  auto native = qv::platform::native_path(path);
  if (!native) return qv::fail("the drive isn't there");
  const std::filesystem::path file(*native);
  // Mode 0600: the file holds secrets in the clear (file systems without modes, vfat, ignore it).
  qv::platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return qv::fail(os_error("couldn't create " + std::string(path), errno));
  // The steps run in a lambda called on the spot, so a failure in any of them reaches the one
  // cleanup below.
  auto done = [&]() -> qv::Result<void> {
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    if (::fsync(fd.get()) != 0) return qv::fail(os_error("couldn't flush the file", errno));
    // release gives up the descriptor before close, so it can't be closed a second time. The
    // result is checked because some file systems report a failed write only at close.
    if (::close(fd.release()) != 0) return qv::fail(os_error("couldn't close the file", errno));
    return sync_folder(file);
  }();
  if (!done) {
    // After a failed write or flush the file is still open and is closed here before it is
    // removed. An error from the removal is dropped, so the caller gets the first cause.
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);  // ours: O_EXCL made it
  }
  return done;
}

std::vector<std::string> export_files_in(std::string_view folder) {
  std::vector<std::string> out;
  auto native = qv::platform::native_path(folder);
  if (!native) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(*native, ec);
  if (ec) return out;
  constexpr std::string_view prefix = "JIX-export-";
  constexpr std::string_view suffix = ".json";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway still gives the names found so far.
    if (ec) break;
    std::string name = it->path().filename().native();
    if (name.size() <= 10 || !name.starts_with(prefix) || !name.ends_with(suffix) || !is_valid_utf8(name)) continue;
    out.push_back(std::move(name));
  }
  // The stamp in a name runs from year to second at a fixed width, so descending byte order puts
  // the latest stamp first.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

Json export_targets(const std::vector<DriveEntry>& drives, std::optional<char> database_letter) {
  Json targets = Json::array();
  for (const DriveEntry& d : drives) {
    // While the database's letter isn't known, no drive is left out on its account.
    if (!d.removable_bus || (database_letter && *database_letter == d.letter)) continue;
    const std::string root = drive_path(d.letter, "\\");
    targets.push_back(Json{{"letter", std::string(1, d.letter)},
                           {"label", d.label},
                           {"free_gb", d.free_gb},
                           {"files", export_files_in(root)}});
  }
  return targets;
}

}  // namespace jix
