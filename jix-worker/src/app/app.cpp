#include "jix-worker/src/app/app.hpp"

#include <sqlite3.h>

#include <cstring>

#include "jix-worker/src/store/log.hpp"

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

}  // namespace jix
