/*
 * Turns a typed folder into a database path without a drive letter, and decides which drives may
 * hold it. The file name comes from the current setting, so choosing another folder keeps it. The
 * usb_only rule is applied in database_drives alone, and check_offered_drive searches that same
 * list, so a letter passes only if it would also be offered for that path.
 */
#include "jix-worker/src/app/place.hpp"

#include <unicode/utf8.h>

#include <vector>

#include "jix-worker/src/app/text.hpp"

namespace jix {
namespace {

// The piece must not be empty, since back() needs a last character; the caller drops empty ones
// first. A final dot is refused because Windows strips it, so "a.b" passes and "a." doesn't.
bool bad_piece(std::string_view piece) {
  if (piece == "." || piece == ".." || piece.back() == '.') return true;
  auto len = static_cast<int32_t>(piece.size());
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  for (int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
    if (c < 0) continue;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
      case '<': case '>': case '"': case '|': case '?': case '*':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Keeps empty pieces: "\JIX" gives "" and "JIX", and an empty text gives one empty piece. The
// views point into the given text, which must outlive them.
std::vector<std::string_view> split_separators(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    auto j = s.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::expected<std::string, FunctionError> normalize_database_folder(std::string_view text) {
  auto bad = [](std::string message) {
    return std::unexpected(worker_error_with("bad_argument", std::move(message)));
  };
  std::string_view t = trim_white(text);
  if (t.find(':') != std::string_view::npos) {
    return bad("Enter the folder without a drive letter. The drive is chosen separately.");
  }
  std::vector<std::string_view> pieces;
  for (auto piece : split_separators(t)) {
    piece = trim_white(piece);
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.empty()) return bad("Enter a folder for the database, such as \\JIX.");
  std::string out;
  for (auto piece : pieces) {
    if (bad_piece(piece)) return bad("\"" + std::string(piece) + "\" can't be used as a folder name.");
    out += '\\';
    out += piece;
  }
  // The limit covers the backslashes too and leaves out the drive and the file name.
  if (scalar_count(out) > 180) return bad("That folder's name is too long.");
  return out;
}

std::string database_file_name(const App& app) {
  std::string_view d = app.settings.database;
  // Drops the letter so that "E:jix.db" gives "jix.db" rather than the whole text.
  if (d.size() >= 2 && d[1] == ':' && ((d[0] >= 'a' && d[0] <= 'z') || (d[0] >= 'A' && d[0] <= 'Z'))) {
    d.remove_prefix(2);
  }
  std::string_view last;
  for (auto piece : split_separators(d)) {
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  // A setting that names no file, such as "E:\", falls back to the usual name.
  if (last.empty() || last == "..") return "jix.db";
  return std::string(last);
}

std::expected<std::string, FunctionError> folder_database_path(const App& app, std::string_view folder) {
  auto normalized = normalize_database_folder(folder);
  if (!normalized) return normalized;
  return *normalized + "\\" + database_file_name(app);
}

std::string database_setting_folder(const App& app) {
  const std::string& d = app.settings.database;
  auto sep = d.find_last_of("\\/");
  // For "\jix.db" the only separator is the first character, and cutting there would leave an
  // empty folder. "E:\JIX\jix.db" gives "E:\JIX", letter included.
  if (sep == std::string::npos || sep == 0) return "\\";
  return d.substr(0, sep);
}

std::vector<DriveEntry> database_drives(const App& app, std::string_view path) {
  auto drives = list_drives(path);
  if (app.settings.usb_only) {
    // Both tests are needed: a system drive is left out even when it sits on a removable bus.
    std::erase_if(drives, [](const DriveEntry& e) { return !e.removable_bus || e.system; });
  }
  return drives;
}

std::expected<void, FunctionError> check_offered_drive(const App& app, char letter, std::string_view path) {
  for (const DriveEntry& d : database_drives(app, path)) {
    if (d.letter == letter) return {};
  }
  const std::string shown(1, letter);
  if (app.settings.usb_only) {
    return std::unexpected(worker_error_with(
        "bad_argument", "Drive " + shown + ": isn't a USB drive. Ondrel keeps your data on a USB drive, not on this PC."));
  }
  return std::unexpected(worker_error_with("bad_argument", "Drive " + shown + ": can't be used for the database."));
}

bool paths_match(std::string_view a, std::string_view b) {
  // Compares spelling only, ignoring case and the kind of slash: "E:/JIX/jix.db" matches
  // "e:\jix\JIX.db". Links and ".." aren't resolved.
  auto fold = [](std::string_view p) {
    std::string s(p);
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    return lower_text(s);
  };
  return fold(a) == fold(b);
}

std::string key_record_copy_path(std::string_view database_path) {
  return std::string(database_path) + ".key.json";
}

}  // namespace jix
