// Temporary folders and a letter table of them for the application tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/drives.hpp"

namespace jix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The names in a folder, sorted; none when it can't be read.
std::vector<std::string> files_in(const std::string& folder);

// Installs a letter table for the life of the object; each drive added is a fresh folder.
class FakeDrives {
 public:
  FakeDrives();
  ~FakeDrives();
  FakeDrives(const FakeDrives&) = delete;
  FakeDrives& operator=(const FakeDrives&) = delete;

  // Adds a drive at `letter`; gives its root folder.
  std::string add(char letter, qv::platform::DriveBus bus = qv::platform::DriveBus::other,
                  std::string label = "", std::uint64_t free = 0,
                  qv::platform::DriveKind kind = qv::platform::DriveKind::fixed);
  void hide_volume(char letter);  // its volume information can't be read
  void remove(char letter);
  [[nodiscard]] std::string root(char letter) const;

 private:
  void publish();
  TempDir dir_;
  std::shared_ptr<qv::platform::DriveTable> table_;
  std::shared_ptr<const qv::platform::Drives> previous_;
};

}  // namespace jix::test
