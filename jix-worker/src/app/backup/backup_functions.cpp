/*
 * Answers the backup requests: list the copies, make one, go back to one, or start afresh after
 * damage. Going back takes one of two routes. With a database in memory, the chosen copy replaces
 * the memory copy, which is then written to the drive, and a session is required. With none in
 * memory, the file on the drive is replaced directly, and that is allowed just when it is found
 * damaged. Both routes pass the choice through check_backup_choice before changing anything.
 */
#include "jix-worker/src/app/backup/backup_functions.hpp"

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/store/log.hpp"

namespace jix {
namespace {

using qv::Json;
using qv::worker::FunctionResult;

// The answer of the functions that need the drive for the copies themselves.
FunctionError drive_needed_error() {
  return worker_error("storage_offline", "Connect the drive: backup copies are kept on it.");
}

std::unexpected<FunctionError> fail(std::string_view code, std::string message) {
  return std::unexpected(worker_error_with(code, std::move(message)));
}

// Gives null for data that isn't an object and for a member that is missing or not text. The
// pointer refers into data, so it must not outlive it.
const std::string* text_member(const Json& data, const char* name) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The damaged drive file replaced by the chosen copy, never leaving the database's name
// without a whole file: the copy is made beside it as ".new" and checked, then the damaged
// file is set aside and the new one renamed into place; a refused rename puts the damaged file
// back. Gives the set-aside path, or the error's text.
std::expected<std::string, std::string> replace_damaged_file(std::string_view database_path,
                                                             const BackupChoice& choice) {
  const std::string fresh = path_with_suffix(database_path, ".new");
  auto give_up = [&](std::string text) {
    remove_file(fresh);
    return std::unexpected(std::move(text));
  };
  if (auto copied = copy_file(choice.path, fresh); !copied) return give_up(copied.error().one_line());
  // The source was already checked in check_backup_choice; this check is for the bytes that
  // reached the new file.
  if (check_database_file(fresh) != FileVerdict::good) return give_up("the copied file didn't check out");
  auto aside = set_aside_file(database_path, "damaged");
  if (!aside) return give_up(aside.error().one_line());
  const std::string journal = path_with_suffix(database_path, "-journal");
  const std::string aside_journal = path_with_suffix(*aside, "-journal");
  // Undoes set_aside_file in reverse: the database's name first, then its journal if that was
  // moved too. If the first rename is refused, the journal stays beside the set-aside file so that
  // the two remain a pair. Either way give_up then deletes the ".new" file.
  auto put_back = [&](std::string text) {
    if (auto back = rename_file(*aside, database_path); !back) {
      log_line("the damaged file stays set aside as " + *aside + ": " + back.error().one_line());
    } else if (file_present(aside_journal)) {
      (void)rename_file(aside_journal, journal);
    }
    return give_up(std::move(text));
  };
  // A journal left under the database's name would be played into the new file.
  if (file_present(journal)) return put_back("the damaged file's journal couldn't be moved");
  if (auto r = rename_file(fresh, database_path); !r) return put_back(r.error().one_line());
  return *aside;
}

// No session is asked for here, as no database is loaded to log in to. The damage check takes its
// place: a healthy file, or one whose health can't be told, is refused with a conflict.
FunctionResult restore_signed_out(App& app, const Json& data) {
  auto path = locate_database(app);
  if (!path) return std::unexpected(storage_offline_error());
  if (drive_file_health(app, *path) != FileHealth::damaged) {
    return fail("conflict", "The database isn't damaged. Log in, then go back to a copy from Settings.");
  }
  auto choice = check_backup_choice(app, *path, data);
  if (!choice) return std::unexpected(std::move(choice.error()));
  auto aside = replace_damaged_file(*path, *choice);
  if (!aside) {
    log_line("the damaged database couldn't be replaced: " + aside.error());
    return fail("internal", "The damaged file couldn't be replaced: " + aside.error());
  }
  // The audit line goes straight into the restored file, since there is no memory copy. By now the
  // replacement has succeeded, so a failure to open the file or add the line doesn't change the
  // answer.
  if (auto db = open_drive_database(*path)) {
    (void)insert_audit(*db, "damaged database replaced from a backup copy", choice->name);
  }
  log_line("the damaged database was set aside as " + *aside + " and replaced from " + choice->name);
  // The cached verdict was "damaged" for the old file. Dropping it makes the next
  // drive_file_health call check the new file, even if its size and write time happened to match.
  app.health_cache.verdict.reset();
  app.located_path = *path;
  return Json{{"restored", choice->name}, {"set_aside", *aside}};
}

// The chosen copy in a new memory copy brought to the current schema.
std::expected<Database, FunctionError> load_copy(const BackupChoice& choice) {
  auto fresh = open_memory_database();
  if (!fresh) return std::unexpected(load_error_answer(fresh.error()));
  {
    // The inner block closes the copy's file before migration, which then works on the memory
    // database; the schema change isn't made in the backup file.
    auto file = open_drive_database(choice.path);
    if (!file) return std::unexpected(load_error_answer(file.error()));
    if (auto copied = copy_database(*fresh, *file); !copied) {
      return std::unexpected(load_error_answer(copied.error()));
    }
  }
  if (auto migrated = migrate(*fresh); !migrated) return std::unexpected(load_error_answer(migrated.error()));
  return std::move(*fresh);
}

// Whatever can refuse the request (session, secure area, drive, conflict, choice, safety copy,
// loading) comes before app.memory is replaced, so an error from any of these leaves the loaded
// database as it was. Keep new checks above that assignment.
FunctionResult restore_loaded(App& app, const Json& data) {
  if (auto s = require_session(app, data); !s) return std::unexpected(std::move(s.error()));
  if (auto k = require_secure_area(app); !k) return std::unexpected(std::move(k.error()));
  auto path = watch_drive(app);
  if (!path) return std::unexpected(drive_needed_error());
  if (app.conflict_waiting) {
    return fail("conflict", "The drive's copy and this one differ. Choose which to keep first.");
  }
  auto choice = check_backup_choice(app, *path, data);
  if (!choice) return std::unexpected(std::move(choice.error()));
  auto saved = make_backup_copy(app, *path);
  if (!saved) {
    return fail("internal", "Things as they are couldn't be saved first, so nothing was changed: " + saved.error());
  }
  auto fresh = load_copy(*choice);
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  // Has to be read before the swap below, while app.memory still holds the old database.
  const std::optional<std::string> old_key = memory_key_text(app);
  auto new_key = meta_get(*fresh, "key");
  // A failed read of the new key counts as having none. Two databases without a key therefore
  // compare equal and the session goes on; a key on one side alone, or two different texts, ends
  // it.
  const bool same_key = old_key == (new_key ? *new_key : std::nullopt);

  app.memory = std::move(*fresh);
  app.pending = 0;
  app.memory_ahead = false;
  // Set before the write is tried. While it stays set, drive_ready is false, so changes aren't
  // sent directly to a drive file that still holds the old database.
  app.rewrite_drive = true;
  app.key_copy_due = true;
  const bool written = write_memory_to_drive(app, *path);
  // Done before the write's result is looked at: memory already holds the other database, so the
  // old data key and session must go even when the drive didn't take it.
  if (!same_key) {
    forget_data_key(app);
    app.session_digest.reset();
  }
  // Not a rollback: memory keeps the restored copy and the error tells the user that the drive is
  // behind. The audit line below is skipped in this case.
  if (!written) {
    return fail("internal",
                "Ondrel has gone back to the copy, but couldn't save it to the drive yet. It will, as soon "
                "as the drive responds.");
  }
  write_audit(app, "went back to a backup copy", choice->name);
  return Json{{"restored", choice->name}, {"saved_first", *saved}, {"signed_out", !same_key}};
}

}  // namespace

std::expected<BackupChoice, FunctionError> check_backup_choice(App& app, std::string_view database_path,
                                                               const Json& data) {
  const std::string* name = text_member(data, "name");
  // A NUL would cut the name short where the file system takes it.
  if (name == nullptr || !is_backup_file_name(*name) || name->find('\0') != std::string::npos) {
    return fail("bad_argument", "Choose a backup copy.");
  }
  // The name becomes part of a path after the checks above have ruled out separators and NUL, so
  // it can't point outside the backups folder.
  BackupChoice choice{*name, child_path(backups_folder(database_path), *name)};
  if (!file_present(choice.path)) return fail("not_found", "That backup copy isn't there.");
  if (check_database_file(choice.path) != FileVerdict::good) {
    return fail("bad_argument", "That backup copy is damaged too. Choose another.");
  }
  // With no database id in the settings, such as after backup_afresh_function has cleared it, a
  // sound copy of any database is accepted. Otherwise a copy whose id can't be read is refused
  // just like one with a different id.
  if (app.settings.database_id) {
    auto id = read_db_id(choice.path);
    if (!id || *id != *app.settings.database_id) return fail("bad_argument", "That copy is of a different database.");
  }
  return choice;
}

FunctionResult backup_list_function(App& app, const Json&, const qv::worker::FunctionCall&) {
  auto path = locate_database(app);
  if (!path) return std::unexpected(storage_offline_error());
  const std::optional<std::string> key = memory_key_text(app);
  const std::string folder = backups_folder(*path);
  // Created as an array so that an empty or missing folder answers with an empty list rather than
  // null.
  Json copies = Json::array();
  for (const BackupEntry& e : list_backups(folder)) copies.push_back(backup_copy_item(folder, e.name, e.size, key));
  return Json{{"copies", std::move(copies)}, {"folder", folder}, {"keep", kBackupsKept}};
}

FunctionResult backup_now_function(App& app, const Json& data, const qv::worker::FunctionCall&) {
  // Making a copy asks for a session but not for the secure area, which restore_loaded requires as
  // well.
  if (auto s = require_session(app, data); !s) return std::unexpected(std::move(s.error()));
  auto path = watch_drive(app);
  if (!path) return std::unexpected(drive_needed_error());
  auto made = make_backup_copy(app, *path);
  if (!made) {
    log_line("a backup copy couldn't be made: " + made.error());
    return fail("internal", "The backup copy couldn't be made: " + made.error());
  }
  write_audit(app, "backup copy made", "");
  return Json{{"name", *made}};
}

FunctionResult backup_restore_function(App& app, const Json& data, const qv::worker::FunctionCall&) {
  // A loaded database decides the route, whatever the state of the drive's file: while one is in
  // memory, the signed-out route and its damage check aren't used.
  if (app.memory) return restore_loaded(app, data);
  return restore_signed_out(app, data);
}

FunctionResult backup_afresh_function(App& app, const Json& data, const qv::worker::FunctionCall&) {
  const std::string* confirm = text_member(data, "confirm");
  // The match is exact, so "afresh" or a trailing space is refused.
  if (confirm == nullptr || *confirm != "AFRESH") return fail("bad_argument", "Type AFRESH to confirm.");
  auto path = locate_database(app);
  if (!path) return std::unexpected(storage_offline_error());
  // A database in memory is enough to refuse, even if the drive's file is damaged, because its
  // contents can still be written out from memory.
  if (app.memory || drive_file_health(app, *path) != FileHealth::damaged) {
    return fail("conflict", "The database isn't damaged.");
  }
  auto aside = set_aside_file(*path, "damaged");
  if (!aside) return fail("internal", "The damaged file couldn't be moved: " + aside.error().one_line());
  std::optional<std::string> old_id = std::move(app.settings.database_id);
  // Moving from an optional leaves it engaged with a moved-from value, so it needs this reset to
  // become empty before the settings are written.
  app.settings.database_id.reset();
  if (auto w = write_settings(app.settings); !w) {
    log_line("jix.json couldn't be written: " + w.error().one_line());
    // Puts the id back so that the settings in memory still carry it after the failed save. The
    // damaged file isn't moved back; the message says so.
    app.settings.database_id = std::move(old_id);
    return fail("internal",
                "The damaged file was set aside, but Ondrel's settings file on this PC couldn't be saved. The "
                "details are in Ondrel's log file.");
  }
  log_line("starting afresh; the damaged database was set aside as " + *aside);
  // Both were facts about the file that has just been moved away, so the next request has to find
  // and check the database anew.
  app.located_path.reset();
  app.health_cache.verdict.reset();
  return Json{{"set_aside", *aside}};
}

}  // namespace jix
