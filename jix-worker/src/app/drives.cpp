/*
 * Turns drive letters into entries that can be offered to the user and finds the database file
 * among them. list_drives builds its entries through drive_entry and drive_info. locate_database
 * takes the settings' path as it stands or, for a path without a letter, tries the letters through
 * the two probes. A path found by probing is kept in app.located_path, which later calls try first
 * and database_drive_letter reads.
 */
#include "jix-worker/src/app/drives.hpp"

#include <algorithm>

#include "platform/drives.hpp"

namespace jix {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

char32_t system_letter() { return qv::platform::system_drive_letter(); }

std::optional<DriveInfo> drive_info(char letter) {
  using qv::platform::DriveKind;
  auto kind = qv::platform::drive_kind(letter);
  // Other kinds give none, which keeps them out of list_drives; the probes for the database don't
  // ask for the kind.
  if (kind != DriveKind::removable && kind != DriveKind::fixed) return std::nullopt;
  auto label = qv::platform::volume_label(letter);
  if (!label) return std::nullopt;
  DriveInfo info;
  // Keeps the text before the first NUL; without one, find gives npos and substr takes the whole
  // label.
  info.label = label->substr(0, label->find('\0'));
  // The shift divides by 2^30, so 5,000,000,000 bytes give 4; a failed query shows as 0.
  info.free_gb = qv::platform::free_bytes_available(letter).value_or(0) >> 30;
  return info;
}

bool is_removable_bus(char letter) {
  using qv::platform::DriveBus;
  auto bus = qv::platform::drive_bus(letter);
  return bus == DriveBus::usb || bus == DriveBus::sd || bus == DriveBus::mmc;
}

std::string drive_path(char letter, std::string_view path) {
  std::string out(1, upper(letter));
  out += ':';
  out += path;
  return out;
}

std::optional<DriveEntry> drive_entry(std::string_view path, char32_t system, char letter) {
  auto info = drive_info(letter);
  if (!info) return std::nullopt;
  DriveEntry e;
  e.label = std::move(info->label);
  e.free_gb = info->free_gb;
  e.letter = upper(letter);
  e.has_file = qv::platform::path_exists(drive_path(letter, path));
  e.removable_bus = is_removable_bus(letter);
  e.system = static_cast<char32_t>(static_cast<unsigned char>(e.letter)) == system;
  return e;
}

std::vector<DriveEntry> list_drives(std::string_view path) {
  const char32_t system = system_letter();
  std::vector<DriveEntry> out;
  for (char l = 'A'; l <= 'Z'; ++l) {
    if (auto e = drive_entry(path, system, l)) out.push_back(std::move(*e));
  }
  // Compares only system against other, and being stable it keeps the letter order among the rest:
  // C (system), D, E become D, E, C.
  std::stable_sort(out.begin(), out.end(),
                   [](const DriveEntry& a, const DriveEntry& b) { return !a.system && b.system; });
  return out;
}

std::optional<char> database_drive_letter(const App& app) {
  if (!app.located_path) return std::nullopt;
  const std::string& p = *app.located_path;
  if (!is_valid_utf8(p)) return std::nullopt;
  if (p.size() < 2 || !is_ascii_letter(p[0]) || p[1] != ':') return std::nullopt;
  return upper(p[0]);
}

bool probe_drive_for_database(const App& app, char letter) {
  if (!app.settings.database_id) return false;
  auto path = drive_path(letter, app.settings.database);
  if (!qv::platform::path_exists(path)) return false;
  auto id = read_db_id(path);
  return id && *id == *app.settings.database_id;
}

bool probe_drive_for_unreadable(const App& app, char letter) {
  auto path = drive_path(letter, app.settings.database);
  if (!qv::platform::path_exists(path)) return false;
  return !read_db_id(path).has_value();
}

std::optional<std::string> locate_database(App& app) {
  if (!is_drive_relative(app.settings)) {
    if (qv::platform::path_exists(app.settings.database)) return app.settings.database;
    return std::nullopt;
  }
  if (app.located_path && qv::platform::path_exists(*app.located_path)) return app.located_path;
  // Without an id no file could be told apart as ours, so the unreadable probe below isn't tried
  // either.
  if (!app.settings.database_id) return std::nullopt;

  std::optional<std::string> found;
  for (char l = 'A'; l <= 'Z' && !found; ++l) {
    if (probe_drive_for_database(app, l)) found = drive_path(l, app.settings.database);
  }
  // Runs only when no drive held the wanted id, so a match on Z wins over an unreadable file on D.
  for (char l = 'A'; l <= 'Z' && !found; ++l) {
    if (probe_drive_for_unreadable(app, l)) found = drive_path(l, app.settings.database);
  }
  if (!found) return std::nullopt;
  // Refuses before the assignment below, so located_path keeps its old value.
  if (app.settings.usb_only && (found->empty() || !is_removable_bus((*found)[0]))) return std::nullopt;
  app.located_path = found;
  return found;
}

}  // namespace jix
