// The file operations the drive step and the backup copies make on the drive, on the worker's
// lettered paths ("E:\JIX\jix.db"). They go through one replaceable layer so that tests can make
// a chosen operation fail (a pulled stick, a rename that the drive refuses).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "platform/error.hpp"

namespace jix {

struct FolderEntry {
  std::string name;
  std::uint64_t size = 0;
};

// The layer, on paths of this machine. The default is the real file system.
class FileLayer {
 public:
  FileLayer() = default;
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;
  virtual ~FileLayer() = default;

  // Size, last-write time (nanoseconds since 1970), device and inode of a file; none when they
  // can't be read.
  virtual std::optional<DriveStamp> stamp(const std::string& path);
  virtual bool exists(const std::string& path);
  virtual qv::Result<void> rename(const std::string& from, const std::string& to);
  virtual void remove(const std::string& path);
  virtual qv::Result<void> make_folders(const std::string& path);
  // The regular entries of a folder; none when it can't be read.
  virtual std::optional<std::vector<FolderEntry>> list(const std::string& path);
  virtual std::optional<std::string> read(const std::string& path);
  // Writes the bytes to the file, flushed to the device, replacing it (a new file is 0600).
  virtual qv::Result<void> write(const std::string& path, std::string_view bytes);
  // Copies a file's bytes to another, flushed to the device, replacing it (a new file is 0600).
  virtual qv::Result<void> copy(const std::string& from, const std::string& to);
  // Flushes a file, or a folder's entries, to the device.
  virtual qv::Result<void> sync(const std::string& path);
};

// Installs a layer (tests); gives the previous one. Null brings the real file system back.
std::shared_ptr<FileLayer> install_file_layer(std::shared_ptr<FileLayer> layer);

// The operations, on lettered paths. A path whose drive isn't there fails like a missing file;
// a network or device path ("\\server\share", "\\?\D:\x") names nothing on this machine.
std::optional<DriveStamp> file_stamp(std::string_view path);
// Whether the file system reports anything under the path.
bool file_present(std::string_view path);
qv::Result<void> rename_file(std::string_view from, std::string_view to);
void remove_file(std::string_view path);  // errors ignored
qv::Result<void> make_folders(std::string_view path);
std::optional<std::vector<FolderEntry>> list_folder(std::string_view path);
std::optional<std::string> read_text_file(std::string_view path);
// A plain copy of a file's bytes, flushed to the device; a failed copy may leave part of it.
qv::Result<void> copy_file(std::string_view from, std::string_view to);
// Flushes a file or a folder to the device.
qv::Result<void> sync_to_drive(std::string_view path);
// Written beside the target and renamed over it, so the final name never holds a torn file.
qv::Result<void> replace_text_file(std::string_view path, std::string_view text);

// The path with its last component replaced by `name` ("E:\JIX\jix.db", "backups" gives
// "E:\JIX\backups"), and `name` inside a folder, joined with the separator the path uses.
std::string sibling_path(std::string_view path, std::string_view name);
std::string child_path(std::string_view folder, std::string_view name);

}  // namespace jix
