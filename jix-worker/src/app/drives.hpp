// The drives that can hold the database or an export, and finding the database file on them
// by its id when the settings name it without a drive letter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"

namespace jix {

// One drive offered to the user.
struct DriveEntry {
  std::string label;
  std::uint64_t free_gb = 0;  // free bytes available to us, in whole GiB (rounded down)
  char letter = 'C';          // upper case
  bool has_file = false;      // the listed path exists on this drive
  bool removable_bus = false; // USB, SD or MMC
  bool system = false;

  bool operator==(const DriveEntry&) const = default;
};

struct DriveInfo {
  std::string label;
  std::uint64_t free_gb = 0;
};

// The system drive's letter (SYSTEMDRIVE's first character, else C).
char32_t system_letter();

// The drives A..Z that exist, the system drive last; `path` (without a drive letter) decides
// each entry's has_file.
std::vector<DriveEntry> list_drives(std::string_view path);
std::optional<DriveEntry> drive_entry(std::string_view path, char32_t system, char letter);
// Label and free space of a fixed or removable drive with readable volume information.
std::optional<DriveInfo> drive_info(char letter);
bool is_removable_bus(char letter);
// "E" + ":" + path; the letter upper-cased.
std::string drive_path(char letter, std::string_view path);
// The drive letter of the located path, upper-cased.
std::optional<char> database_drive_letter(const App& app);

// The database file to use, or none; may replace the located path.
std::optional<std::string> locate_database(App& app);
bool probe_drive_for_database(const App& app, char letter);
bool probe_drive_for_unreadable(const App& app, char letter);

}  // namespace jix
