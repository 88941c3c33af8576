#include "jix-worker/src/app/relocate/relocate.hpp"

#include <cstdint>
#include <utility>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sample/sample_data.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/store/log.hpp"

namespace jix {
namespace {

using qv::Json;

constexpr std::string_view kFolderNotMade = "The folder couldn't be made";
constexpr std::string_view kNotWritten = "The database couldn't be written there";
constexpr std::string_view kKeyCopyNotWritten = "The key record's copy couldn't be written there";
constexpr std::string_view kNotRenamed = "The old file couldn't be renamed";
constexpr std::string_view kSettingsNotWritten = "This machine's jix.json couldn't be written";

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

FunctionError bad_argument(std::string message) { return worker_error_with("bad_argument", std::move(message)); }

// A failure of one of the steps that write: logged, and answered with "Nothing was changed.".
FunctionError internal_failure(std::string_view step, std::string_view error) {
  log_line("move: " + std::string(step) + ": " + std::string(error));
  return worker_error_with("internal", std::string(step) + ": " + std::string(error) + ". Nothing was changed.");
}

// The new place: the full path of the new file and the text the settings will hold.
struct NewPlace {
  std::string path;
  std::string setting;
};

// The drive-relative form: a folder without a letter, and the drive apart.
Answer<NewPlace> drive_relative_place(const App& app, const Json& data, std::string_view folder) {
  auto setting = folder_database_path(app, folder);
  if (!setting) return std::unexpected(setting.error());
  const std::optional<char> current = database_drive_letter(app);
  std::optional<char> letter;
  const auto drive = data.find("drive");
  if (drive != data.end() && drive->is_string() && !drive->get_ref<const std::string&>().empty()) {
    const char first = drive->get_ref<const std::string&>().front();
    if (!is_ascii_letter(first)) return std::unexpected(bad_argument("Choose a drive."));
    letter = static_cast<char>(first & ~0x20);
  } else {
    letter = current;
  }
  if (!letter) return std::unexpected(bad_argument("Choose a drive."));
  // A move within the drive in use isn't compared with the list.
  if (!current || *current != *letter) {
    if (auto r = check_offered_drive(app, *letter, "\\"); !r) return std::unexpected(r.error());
  }
  return NewPlace{drive_path(*letter, *setting), std::move(*setting)};
}

// The fixed form: a full path.
Answer<NewPlace> fixed_place(const App& app, std::string_view folder) {
  const std::string_view trimmed = trim_white(folder);
  if (!is_full_path(trimmed)) return std::unexpected(bad_argument("Enter the folder's full path."));
  std::string path = child_path(trimmed, database_file_name(app));
  return NewPlace{path, path};
}

// Deletes the new database file and its key record's copy (and a journal a cut-off write left
// beside it), ignoring errors.
void remove_new_files(std::string_view path) {
  remove_file(path);
  remove_file(path_with_suffix(path, "-journal"));
  remove_file(key_record_copy_path(path));
}

// The name of a path's last component.
std::string_view last_component(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The key record's copy beside the new file, from the memory copy's meta "key". Gives whether a
// copy was written; an absent, unreadable or unparsable record writes none.
qv::Result<bool> write_key_copy(const App& app, std::string_view path) {
  auto text = memory_key_text(app);
  if (!text) return false;
  const Json record = Json::parse(*text, nullptr, false);
  if (record.is_discarded()) return false;
  if (auto w = write_key_record_file(path, record); !w) return std::unexpected(w.error());
  return true;
}

// The new database file, its key record's copy and their folder, flushed to the drive before
// the old file is touched.
qv::Result<void> sync_new_files(std::string_view path, bool key_copy) {
  if (auto r = sync_to_drive(path); !r) return r;
  if (key_copy) {
    if (auto r = sync_to_drive(key_record_copy_path(path)); !r) return r;
  }
  return sync_to_drive(folder_of(path).value_or("."));
}

struct CopyCount {
  std::uint64_t copies = 0;
  std::uint64_t missed = 0;
};

// One backup copy, written under its name with ".part" added and renamed into place, so that a
// copy cut off never sits under a copy's name.
qv::Result<void> copy_backup(const std::string& from, const std::string& to_folder, const std::string& name) {
  if (auto r = make_folders(to_folder); !r) return r;
  const std::string target = child_path(to_folder, name);
  const std::string part = target + ".part";
  auto done = copy_file(from, part);
  if (done) done = rename_file(part, target);
  if (!done) remove_file(part);
  return done;
}

// Copies the old place's backup copies beside the new file; a name already there is skipped.
CopyCount copy_backups(std::string_view old_path, std::string_view new_path) {
  CopyCount count;
  const std::string from = backups_folder(old_path);
  const std::string to = backups_folder(new_path);
  for (const BackupEntry& e : list_backups(from)) {
    if (file_present(child_path(to, e.name))) continue;
    if (auto r = copy_backup(child_path(from, e.name), to, e.name); r) {
      ++count.copies;
    } else {
      log_line("move: the backup copy " + e.name + " couldn't be copied: " + r.error().one_line());
      ++count.missed;
    }
  }
  return count;
}

// Puts a set-aside file back under its old name, with its journal; gives whether it is back.
bool rename_back(const std::string& set_aside, const std::string& old_path) {
  if (!rename_file(set_aside, old_path)) return false;
  const std::string journal = path_with_suffix(set_aside, "-journal");
  if (file_present(journal)) (void)rename_file(journal, path_with_suffix(old_path, "-journal"));
  return true;
}

// The App follows the new file; the move is logged and audited. The day's backup copy is
// considered anew at the next tick's drive step, not by the audit row's (which would make the
// copy inside this call).
void follow_new_file(App& app, const std::string& old_path, const std::string& path) {
  app.located_path = path;
  app.drive_stamp = file_stamp(path);
  app.drive_mark = read_drive_mark_from_file(path);
  app.unfinished_mark.reset();
  app.last_drive_write = Clock::now();
  app.drive_on = true;
  app.health_cache.verdict.reset();
  log_line("the database was moved from " + old_path + " to " + path);
  write_audit(app, "database moved", "from " + old_path + " to " + path);
  app.last_backup_check.reset();
}

}  // namespace

std::optional<std::string> folder_of(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::nullopt;
  const bool root = cut == 0 || (cut == 2 && path[1] == ':' && is_ascii_letter(path[0]));
  return std::string(path.substr(0, root ? cut + 1 : cut));
}

bool is_full_path(std::string_view folder) {
  if (folder.size() >= 3 && is_ascii_letter(folder[0]) && folder[1] == ':' && is_separator(folder[2])) return true;
  return folder.size() >= 2 && is_separator(folder[0]) && is_separator(folder[1]);
}

qv::worker::FunctionResult move_function(App& app, const Json& data, const qv::worker::FunctionCall&) {
  if (auto r = require_session(app, data); !r) return std::unexpected(r.error());
  if (auto r = refuse_sample(app); !r) return std::unexpected(r.error());
  auto folder = text_argument(data, "folder");
  if (!folder) return std::unexpected(folder.error());
  if (auto r = refuse_unsaved_changes(app); !r) return std::unexpected(r.error());
  const std::optional<std::string> old_path = watch_drive(app);
  if (!old_path || !drive_ready(app)) {
    auto e = worker_error("storage_offline", "Connect the drive first: the database is moved from it.");
    e.retry = true;
    return std::unexpected(std::move(e));
  }
  auto key = require_secure_area(app);
  if (!key) return std::unexpected(key.error());
  wipe(*key);

  auto place = is_drive_relative(app.settings) ? drive_relative_place(app, data, *folder) : fixed_place(app, *folder);
  if (!place) return std::unexpected(place.error());
  const std::string& path = place->path;
  if (paths_match(path, *old_path)) return std::unexpected(worker_error("conflict", "The database is already there."));
  if (file_present(path)) {
    return std::unexpected(worker_error_with(
        "conflict", "There is already a file at " + path + ". Choose a folder that has no database in it."));
  }
  if (auto r = make_folders(folder_of(path).value_or(".")); !r) {
    return std::unexpected(internal_failure(kFolderNotMade, r.error().one_line()));
  }
  if (!app.memory) return std::unexpected(storage_offline_error());

  auto fail = [&](std::string_view step, std::string_view error) -> qv::worker::FunctionResult {
    remove_new_files(path);
    return std::unexpected(internal_failure(step, error));
  };
  if (auto w = write_database_copy(path, *app.memory); !w) return fail(kNotWritten, w.error().display());
  if (read_db_id(path) != app.settings.database_id) return fail(kNotWritten, "what was written can't be read back");
  auto key_copy = write_key_copy(app, path);
  if (!key_copy) return fail(kKeyCopyNotWritten, key_copy.error().one_line());
  if (auto s = sync_new_files(path, *key_copy); !s) return fail(kNotWritten, s.error().one_line());

  const CopyCount copied = copy_backups(*old_path, path);

  auto set_aside = set_aside_file(*old_path, "moved");
  if (!set_aside) return fail(kNotRenamed, set_aside.error().one_line());
  const std::string set_aside_name(last_component(*set_aside));

  std::string old_setting = std::exchange(app.settings.database, place->setting);
  if (auto w = write_settings(app.settings); !w) {
    const std::string error = w.error().one_line();
    if (rename_back(*set_aside, *old_path)) {
      app.settings.database = std::move(old_setting);
      return fail(kSettingsNotWritten, error);
    }
    // The old file can't go back under its name: the new file, complete and checked, is now the
    // only one under a database's name, so the worker follows it rather than remove it.
    log_line("move: " + std::string(kSettingsNotWritten) + ": " + error);
    follow_new_file(app, *old_path, path);
    return std::unexpected(worker_error_with(
        "internal", std::string(kSettingsNotWritten) + ": " + error + ". The database is now at " + path +
                        "; the old file was set aside as " + set_aside_name + "."));
  }

  follow_new_file(app, *old_path, path);
  const std::optional<std::string> old_folder = folder_of(*old_path);
  return Json{{"copies", copied.copies},
              {"copies_missed", copied.missed},
              {"database", path},
              {"old_folder", old_folder ? Json(*old_folder) : Json(nullptr)},
              {"set_aside", set_aside_name}};
}

}  // namespace jix
