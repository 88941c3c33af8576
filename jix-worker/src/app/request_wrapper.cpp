/*
 * Stands between the worker's functions and the database: it checks the session and the secure
 * area, runs reads on the copy in memory, and carries changes to the drive's file and that copy. A
 * change goes to the drive first when it is ready, and memory then takes the file's new state;
 * otherwise memory alone takes it and it is counted as pending. Audit rows use a quieter route
 * that leaves that count alone while the drive is away. Nothing here locks the App, so its lock
 * must already be held, as the tick loop does.
 */
#include "jix-worker/src/app/request_wrapper.hpp"

#include <sqlite3.h>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/src/store/log.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;

// The limit itself isn't slow: 120 ms to open and change plus 180 ms to read back logs nothing,
// 120 plus 181 does.
constexpr auto kSlowChange = 300ms;

// A failure that says the drive went (or the file on it is damaged), not that the change is bad.
bool drive_went(const DbError& error) { return is_damaged(error) || is_not_ready(error); }

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Dereferences the memory copy unchecked, so a caller tests app.memory first.
Answer<void> change_in_memory(App& app, const ChangeBody& change) {
  if (auto r = change(*app.memory); !r) return std::unexpected(database_error_answer(r.error()));
  return {};
}

}  // namespace

FunctionError unauthorized_error() {
  return worker_error("unauthorized", "You are not logged in to Ondrel.");
}

FunctionError forbidden_error() {
  return worker_error("forbidden",
                      "Passwords, Cards, Bank and Settings are locked. Unlock them with the master "
                      "password or your security key.");
}

FunctionError storage_offline_error() {
  auto e = worker_error("storage_offline", "The drive holding the database isn't connected.");
  e.retry = true;
  return e;
}

// The database's own wording goes to the log; the caller gets a fixed sentence.
FunctionError database_error_answer(const DbError& error) {
  log_line("database error: " + error.display());
  return worker_error("internal", "Ondrel couldn't save that. The details are in its log file.");
}

// The token arrives as hex and is compared as the SHA-256 digest of its decoded bytes. A missing,
// non-string or undecodable token gives false, and so does having no session or no memory copy.
bool check_token(const App& app, const qv::Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("token");
  if (it == data.end() || !it->is_string()) return false;
  auto bytes = hex_decode(it->get_ref<const std::string&>());
  if (!bytes) return false;
  const auto digest = sha256(*bytes);
  if (!app.memory || !app.session_digest) return false;
  // Differences are gathered over the whole digest instead of stopping at the first, so the time
  // taken doesn't tell how many leading bytes matched.
  unsigned diff = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) diff |= digest[i] ^ (*app.session_digest)[i];
  return diff == 0;
}

Answer<void> require_session(const App& app, const qv::Json& data) {
  if (!check_token(app, data)) return std::unexpected(unauthorized_error());
  return {};
}

// Hands out a copy of the key, which the caller wipes after use, and restarts the idle time that
// tick measures.
Answer<DataKey> require_secure_area(App& app) {
  if (!app.data_key) return std::unexpected(forbidden_error());
  app.secure_activity = Clock::now();
  return *app.data_key;
}

Answer<void> require_database(const App& app) {
  if (!app.memory) return std::unexpected(storage_offline_error());
  return {};
}

Answer<void> read_memory_erased(App& app, const ReadBody& read) {
  if (!app.memory) return std::unexpected(storage_offline_error());
  if (auto r = read(*app.memory); !r) return std::unexpected(database_error_answer(r.error()));
  return {};
}

// The change may run twice, first on the drive's file and then on memory, so it must not rely on
// running once. When the file takes it, memory follows by reading the file back; when the drive
// fails midway, memory runs the change itself. An error that isn't the drive's ends the call
// before memory is touched.
Answer<void> apply_change_erased(App& app, const ChangeBody& change) {
  if (!app.memory) return std::unexpected(storage_offline_error());
  auto path = watch_drive(app);
  if (path && drive_ready(app)) {
    const auto start = Clock::now();
    auto drive = open_drive_database(*path);
    std::optional<std::string> image;  // the file's pages as the change's commit is to leave them
    if (!drive) {
      log_line("the file couldn't be opened (" + drive.error().display() +
               "); keeping the change in memory");
      app.drive_on = false;
      if (is_damaged(drive.error())) app.rewrite_drive = true;
    } else if (auto done = change_drive_file(app, *drive, change, image); done && *done) {
      const auto t1 = Clock::now() - start;
      // Both marks are copied before settle_commit gets the App, because judge_file_later needs
      // them as the change left them.
      const auto found = app.drive_mark;
      const auto written = app.unfinished_mark;
      const bool in_path_file = settle_commit(app, *drive, *path);
      drive->close();
      // The read-back happens only when the commit is in the file the path names; otherwise the
      // result is other_state without reading.
      const auto back = in_path_file ? take_file_back(app, *path, written->mark, image)
                                     : ReadBack{ReadBack::Kind::other_state, {}};
      const auto total = Clock::now() - start;
      if (total > kSlowChange) {
        log_line("a slow change on the drive: " + std::to_string(whole_ms(t1)) + " ms to open and change, " +
                 std::to_string(whole_ms(total - t1)) + " ms to read back and close");
      }
      app.last_drive_write = Clock::now();
      switch (back.kind) {
        case ReadBack::Kind::taken:
          write_key_record_copy(app, *path);
          if (!app.drive_stamp) {
            log_line("the change was saved, but the file's size and time couldn't be read; they are read again "
                     "when the drive is back");
          }
          return {};
        case ReadBack::Kind::failed:
          // The file holds a change that memory lacks: it counts as changed and is read again.
          log_line("memory couldn't follow the file: " + back.detail);
          app.drive_stamp.reset();
          app.drive_mark.reset();
          app.unfinished_mark.reset();
          return std::unexpected(worker_error(
              "internal",
              "The change was saved to the drive but couldn't be read back. The details are in Ondrel's log file."));
        case ReadBack::Kind::damaged:
        case ReadBack::Kind::other_state:
          break;
      }
      // The change is in a file the path no longer names, in one that another write replaced in
      // place, or in none that is whole: memory takes it and it waits for the drive step, which
      // judges the path's file as it judges a drive that comes back.
      judge_file_later(app, back, found, written);
      if (back.kind == ReadBack::Kind::other_state) {
        log_line(file_present(*path) ? "the file on the drive was replaced during a change; keeping it in memory"
                                     : "the change was saved, but the file's size and time couldn't be read; "
                                       "they are read again when the drive is back");
      }
      // The change ran on the drive's file only, so memory has to run it too, or later reads would
      // miss it.
      if (auto r = change_in_memory(app, change); !r) return r;
      ++app.pending;
      return {};
    } else if (done) {
      // Another file took the path after the drive step looked; the next step judges it.
      log_line("the file on the drive isn't the one this worker left; keeping the change in memory");
      // Without a stamp the file no longer counts as known, so the next drive step looks at it
      // afresh.
      app.drive_stamp.reset();
      drive->close();
    } else if (drive_went(done.error())) {
      log_line("the drive went during a change (" + done.error().display() + "); keeping it in memory");
      app.drive_on = false;
      // Memory is about to get ahead of a file that may be damaged, so the file is marked for
      // rewriting.
      app.rewrite_drive = true;
      drive->close();
    } else {
      drive->close();
      // The change itself was refused, so memory must not take it either: the two stay alike and
      // nothing becomes pending.
      return std::unexpected(database_error_answer(done.error()));
    }
  }
  if (auto r = change_in_memory(app, change); !r) return r;
  ++app.pending;
  return {};
}

// With the drive ready this is an ordinary change. Without it, memory takes the change and
// memory_ahead records that, but pending stays as it was.
Answer<void> apply_quiet_change_erased(App& app, const ChangeBody& change) {
  auto path = watch_drive(app);
  if (path && drive_ready(app)) return apply_change_erased(app, change);
  if (!app.memory) return std::unexpected(storage_offline_error());
  if (auto r = change_in_memory(app, change); !r) return r;
  app.memory_ahead = true;
  return {};
}

// The result is dropped on purpose: an audit row that can't be written doesn't fail the action it
// describes.
void write_audit(App& app, std::string_view action, std::string_view detail) {
  if (!app.memory) return;
  const std::string a(action);
  const std::string d(detail);
  (void)apply_quiet_change_erased(app, [&a, &d](const Database& db) { return insert_audit(db, a, d); });
}

void tick(App& app) {
  // With a secure_time of 5 minutes and the last use at 12:00:00, the first tick at or after
  // 12:05:00 locks.
  if (app.data_key && Clock::now() - app.secure_activity >= app.settings.secure_time) {
    // The key goes first, so it is already forgotten if writing the audit row fails or takes long.
    forget_data_key(app);
    write_audit(app, "secure area locked", "not used");
    log_line("the secure area wasn't used; locked");
  }
  (void)watch_drive(app);
}

// The copy beside the file is tried only when the database's record is absent, unparsable or not
// an object; a failed read of the database is answered as an error at once. The copy is returned
// but not put back into the database.
Answer<qv::Json> read_key_record(App& app) {
  if (!app.memory) return std::unexpected(storage_offline_error());
  auto value = meta_get(*app.memory, "key");
  if (!value) return std::unexpected(database_error_answer(value.error()));
  if (*value) {
    qv::Json record = qv::Json::parse(**value, nullptr, false);
    if (!record.is_discarded() && record.is_object()) return record;
  }
  if (auto path = locate_database(app)) {
    if (auto text = read_text_file(key_record_copy_path(*path))) {
      if (auto record = parse_key_record_text(*text)) {
        log_line("the key record in the database is unusable; using the copy beside it");
        return *record;
      }
    }
  }
  return std::unexpected(worker_error(
      "internal",
      "The part of the database that protects your passwords is missing or damaged, and so is its spare copy."));
}

}  // namespace jix
