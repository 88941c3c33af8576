// Folders and files kept by the settings readers are made canonical through the file system.
#pragma once

#include <filesystem>
#include <expected>
#include <optional>
#include <string>

namespace qv {

// The ordinary form of a canonical path: "\\?\C:\a" gives "C:\a", "\\?\UNC\srv\a" gives
// "\\srv\a"; any other path is returned unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The canonical path of an existing folder (links resolved), or none.
std::optional<std::filesystem::path> existing_folder(const std::filesystem::path& path);

// The whole content of a file, or the system's reason it can't be read ("Is a directory" for a
// folder).
std::expected<std::string, std::string> read_file_bytes(const std::filesystem::path& path);
// The same, with none when the file doesn't exist.
std::expected<std::optional<std::string>, std::string> read_file_bytes_if_present(const std::filesystem::path& path);

}  // namespace qv
