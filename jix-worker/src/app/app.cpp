/*
 * Resets the App record's in-memory state and turns database open failures into answers for the
 * caller. The two load_error_answer overloads form a chain: the one given a path first asks
 * unwritable_place whether permissions or a read-only mount explain the failure, and otherwise
 * hands the error to the one-argument form, which sorts it by damage and SQLite result code.
 * Either way the error text is logged.
 */
#include "jix-worker/src/app/app.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "jix-worker/src/store/log.hpp"
#include "platform/drives.hpp"

namespace jix {

KeyResult<std::unique_ptr<KeyDevice>> no_key_opener() {
  return key_failure(KeyError::NoKey);
}

App::App(MachineSettings machine_settings)
    : settings(std::move(machine_settings)), secure_activity(Clock::now()) {}

bool drive_ready(const App& app) {
  return app.drive_on && !app.conflict_waiting && !app.rewrite_drive && !app.memory_ahead &&
         app.pending == 0;
}

void forget_data_key(App& app) {
  // Resetting the optional doesn't clear its 32 bytes, and a plain memset just before it could be
  // optimised away, hence explicit_bzero ahead of the reset.
  if (app.data_key) {
    ::explicit_bzero(app.data_key->data(), app.data_key->size());
    app.data_key.reset();
  }
}

void unload_database(App& app) {
  forget_data_key(app);
  app.session_digest.reset();
  app.memory.reset();
  app.pending = 0;
  app.drive_stamp.reset();
  app.drive_mark.reset();
  app.unfinished_mark.reset();
  app.written_marks.clear();
  app.last_drive_write.reset();
  // With these three flags and pending cleared, drive_on alone decides drive_ready until one of
  // them is set again.
  app.memory_ahead = false;
  app.rewrite_drive = false;
  app.conflict_waiting = false;
  app.key_copy_due = false;
}

FunctionError load_error_answer(const DbError& error) {
  const std::string text = error.display();
  log_line("the database couldn't be opened: " + text);
  if (is_damaged(error)) {
    return worker_error("damaged", "The database file is damaged. It can be replaced from a backup copy.");
  }
  if (error.kind == DbError::Kind::sqlite) {
    switch (error.primary()) {
      case SQLITE_READONLY:
      case SQLITE_IOERR:
      case SQLITE_FULL:
      case SQLITE_CANTOPEN:
        return worker_error("storage_offline", "The drive holding the database isn't connected.");
      default:
        break;
    }
  }
  return worker_error_with("internal", "The database couldn't be opened: " + text);
}

std::optional<std::string> unwritable_place(std::string_view path) {
  namespace fs = std::filesystem;
  const auto native = qv::platform::native_path(path);
  if (!native) return std::nullopt;
  // A lettered path's drive is the folder of its letter: above it, nothing counts.
  std::optional<fs::path> drive;
  // For E:\JIX\jix.db the root looked up is E:\; a plain path leaves drive empty, so on_the_drive
  // accepts whatever it is given.
  if (path.size() >= 2 && path[1] == ':') {
    if (auto root = qv::platform::native_path(std::string(path.substr(0, 2)) + "\\")) {
      drive = fs::path(*root).lexically_normal();
    }
  }
  const auto on_the_drive = [&](const fs::path& place) {
    if (!drive) return true;
    // With a drive at /mnt/e, /mnt/e/JIX gives "JIX" and /mnt/e gives ".", both accepted; /mnt
    // gives ".." and is refused.
    const auto rest = place.lexically_relative(*drive);
    return !rest.empty() && *rest.begin() != "..";
  };
  std::error_code ec;
  fs::path place = fs::path(*native).lexically_normal();
  const bool file = fs::exists(place, ec);
  if (!file) {
    // The path itself is missing, so the climb starts at its parent. It stops at the first folder
    // that exists, on leaving the drive, or at the root, which is its own parent.
    do {
      place = place.parent_path();
    } while (on_the_drive(place) && !fs::exists(place, ec) && place != place.parent_path());
  }
  if (!on_the_drive(place) || !fs::exists(place, ec) || ::access(place.c_str(), W_OK) == 0) return std::nullopt;
  // Taken at once, since later library calls may overwrite errno.
  const int reason = errno;
  std::string why;
  if (reason == EROFS) {
    why = "it is read-only";
  } else if (reason == EACCES || reason == EPERM) {
    why = "no permission";
  } else {
    return std::nullopt;
  }
  return std::string(file ? "The database file " : "The folder ") + place.string() + " can't be written: " + why +
         ".";
}

FunctionError load_error_answer(App& app, const DbError& error, std::string_view path) {
  if (error.kind == DbError::Kind::sqlite && !is_damaged(error)) {
    switch (error.primary()) {
      case SQLITE_READONLY:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
      case SQLITE_PERM:
        // Without an explanation the general answer below is given, and storage_problem keeps its
        // earlier value.
        if (auto why = unwritable_place(path)) {
          log_line("the database couldn't be opened: " + error.display() + "; " + *why);
          app.storage_problem = *why;
          return worker_error("storage_offline", *why);
        }
        break;
      default:
        break;
    }
  }
  return load_error_answer(error);
}

}  // namespace jix
