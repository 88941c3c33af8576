// The backup copies kept in the folder "backups" beside the database file: their names, making
// one from the in-memory copy, listing them newest first, keeping the 30 newest; and setting a
// database file aside or rewriting a damaged drive file from memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "platform/error.hpp"

namespace jix {

inline constexpr std::size_t kBackupsKept = 30;

struct BackupEntry {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const BackupEntry&) const = default;
};

// The folder "backups" beside the database file.
std::string backups_folder(std::string_view database_path);
// Begins with "jix-", ends with ".db" (case matters), and holds none of '/', ':' and '\'.
bool is_backup_file_name(std::string_view name);
// The copies of a folder, newest first; an unreadable or missing folder lists as empty.
std::vector<BackupEntry> list_backups(std::string_view folder);
// The current local time in an SQLite strftime pattern; empty on any failure.
std::string local_time_text(std::string_view pattern);
// The path with `text` appended to its last component.
std::string path_with_suffix(std::string_view path, std::string_view text);

// Makes one copy of the memory copy in the backups folder; gives the copy's file name, or the
// error's text.
std::expected<std::string, std::string> make_backup_copy(App& app, std::string_view database_path);
// Renames a file to its set-aside name (".{label}-{local time}" appended) and moves its journal
// along; gives the new path.
qv::Result<std::string> set_aside_file(std::string_view path, std::string_view label);
// Replaces a damaged drive file from the memory copy: the copy is written beside it, the
// damaged file set aside as "damaged" and the new one renamed into its place.
qv::Result<void> rewrite_damaged_drive_file(App& app, std::string_view database_path);

enum class FileHealth { damaged, healthy, cant_tell };
// The drive file's health, cached by size and last-write time.
FileHealth drive_file_health(App& app, std::string_view path);

}  // namespace jix
