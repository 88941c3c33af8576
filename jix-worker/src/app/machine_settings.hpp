// jix.json, the worker's settings for one machine: which database file it uses and where,
// which database it expects there, how long the secure area stays open, whether the database
// may only live on a USB or memory-card drive, and two folders (export tests, sample data).
//
// Paths are written the way the worker shows them, with a drive letter ("E:\JIX\jix.db") or
// without one ("\JIX\jix.db": the file on whichever drive holds it, found by its database id).
// On this machine a POSIX path such as "/home/u/jix.db" also has no letter and is searched for
// on every drive; a fixed place is written with its letter: "C:\home\u\jix.db".
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace jix {

struct MachineSettings {
  std::string database;                       // never empty
  std::optional<std::string> settings_path;   // none while the sample data is open
  std::optional<std::string> database_id;     // may be an empty text
  std::optional<std::string> test_export_folder;
  std::optional<std::string> sample;
  std::chrono::seconds secure_time{900};
  bool usb_only = false;

  bool operator==(const MachineSettings&) const = default;
};

// Reads the settings file at `path` (a path of this machine, as given on the command line).
// The error is the message the caller prints after "jix: ".
std::expected<MachineSettings, std::string> read_settings(const std::string& path);

// The exact bytes that `write_settings` writes.
std::string settings_text(const MachineSettings& settings);

// Writes the settings to their settings path; nothing when they have none. The file is written
// beside the target (of a link, its resolved target) and renamed over it, keeping the old
// file's mode; when that folder can't take a new file, the file is rewritten in place.
qv::Result<void> write_settings(const MachineSettings& settings);

// Whether a text is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// A database path that names the file on whichever drive holds it: it begins with one
// backslash or one slash, not two (a lone backslash counts).
bool is_drive_relative(std::string_view database);
inline bool is_drive_relative(const MachineSettings& settings) {
  return is_drive_relative(settings.database);
}

}  // namespace jix
