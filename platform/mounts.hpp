// Reading the machine's mount table and sysfs into the letter table of drives.hpp. Every step
// takes its input as text or as a folder, so that it can be checked on fixture files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/drives.hpp"

namespace qv::platform {

// One line of /proc/self/mountinfo.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of the file system that is mounted here
  std::string mount_point;  // octal escapes ("\040") undone
  std::string fs_type;
  std::string source;
};

// The lines of a mountinfo text; lines that don't parse are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether a file-system type is a local disk's (not network, pseudo or memory).
bool is_local_fs_type(std::string_view fs_type);

// The root file system (mount point "/", the last one when stacked) and the other local
// block-device file systems, each device once: of several mounts of one device the one that
// mounts its whole file system (root "/") is kept, else the first; mounts of the root's
// device are left out, as are mount points that `is_folder` says aren't folders.
struct LocalMounts {
  std::optional<MountEntry> root;
  std::vector<MountEntry> others;
};
LocalMounts select_local_mounts(const std::vector<MountEntry>& entries,
                               const std::function<bool(const std::string&)>& is_folder);

// The bus of a block device from the resolved sysfs path of its device folder
// (/sys/dev/block/M:N points into /sys/devices/...): USB, SD or MMC, else other.
// `mmc_type` is the text of the card's "type" file when there is one ("SD", "MMC", "SDIO").
DriveBus bus_from_sysfs_path(std::string_view device_path, std::string_view mmc_type = {});

// The names in a /dev/disk/by-label or by-uuid folder, by the device number of the block
// device each link points to (its name looked up in `class_block`, /sys/class/block/NAME/dev).
// Names are undone of udev's "\x20" escapes.
std::map<std::pair<unsigned, unsigned>, std::string> read_disk_links(const std::string& folder,
                                                                     const std::string& class_block);

// Hands out letters that stay put: a key keeps its letter while it is in every call's list;
// a new key gets the lowest free letter from D that isn't in `taken`.
class LetterAssigner {
 public:
  // Gives the letter of each key in the order of `keys` (0 when all letters are used).
  std::vector<char> assign(const std::vector<std::string>& keys, std::string_view taken);

 private:
  std::map<std::string, char> letters_;
};

// Where the machine keeps the tables that the production letter table reads.
struct SystemPaths {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string sys_dev_block = "/sys/dev/block";
  std::string sys_class_block = "/sys/class/block";
  std::string by_label = "/dev/disk/by-label";
  std::string by_uuid = "/dev/disk/by-uuid";
};

// The JIX_DRIVES setting read into letters; entries that don't parse are skipped.
std::map<char, DriveMount> parse_drive_setting(std::string_view text);

// The machine's letter table, read again when a question comes more than half a second after
// the last reading (a listing asks 26 letters at once), with the letters of removable drives
// kept from one reading to the next.
class SystemDrives final : public Drives {
 public:
  explicit SystemDrives(SystemPaths paths = {}, std::string drive_setting = {},
                        char system_letter = 'C');
  ~SystemDrives() override;
  [[nodiscard]] std::optional<DriveMount> mount(char letter) const override;

  // The whole table, A to Z, as read now.
  [[nodiscard]] std::map<char, DriveMount> read_table() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::platform
