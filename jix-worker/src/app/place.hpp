// Small operations on the place of the database: the folder rule, the database file's name and
// folder, the drives that may hold it, comparing paths, and the key record's copy.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/app/drives.hpp"

namespace jix {

// "jix/ data\" gives "\jix\data"; refusals are "bad_argument" answers.
std::expected<std::string, FunctionError> normalize_database_folder(std::string_view text);
// The last component of the database setting; "jix.db" when it names no file.
std::string database_file_name(const App& app);
// The normalized folder, a backslash and the database file's name.
std::expected<std::string, FunctionError> folder_database_path(const App& app, std::string_view folder);
// The database setting up to its last separator; "\" when that is its first character or
// when it has none.
std::string database_setting_folder(const App& app);
// The drives offered for the database: with usb_only, only USB, SD or MMC drives that aren't
// the system drive.
std::vector<DriveEntry> database_drives(const App& app, std::string_view path);
// Nothing when `letter` (upper case) is among database_drives for `path`; else "bad_argument":
// with usb_only "Drive E: isn't a USB drive. …", without it "Drive E: can't be used for the
// database.".
std::expected<void, FunctionError> check_offered_drive(const App& app, char letter, std::string_view path);
// Equal after turning slashes into backslashes and full Unicode lower-casing.
bool paths_match(std::string_view a, std::string_view b);
// The database path with ".key.json" added to its file name.
std::string key_record_copy_path(std::string_view database_path);

}  // namespace jix
