#include "jix-worker/src/app/drive_watch.hpp"

#include <algorithm>
#include <utility>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/log.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;

constexpr auto kBackupCheckEvery = 600s;
constexpr std::size_t kMarksKept = 16;

// A mark about to be written into the drive file joins the ones this worker wrote.
void note_written_mark(App& app, const std::string& mark) {
  app.written_marks.push_back(mark);
  while (app.written_marks.size() > kMarksKept) app.written_marks.pop_front();
}

// Whether the path's file, which isn't the state this worker left, holds a mark this worker wrote
// earlier: an earlier state of its own put back (a copy, a sync tool's older version), which a
// file changed on another machine is not (that worker writes its own marks). The newest mark
// written, and the ones kept as this worker's state, are not earlier ones.
bool holds_earlier_own_mark(const App& app, std::string_view path) {
  if (app.written_marks.size() < 2) return false;
  auto seen = read_drive_mark_from_file(path);
  if (!seen || seen->mark.empty()) return false;
  for (const auto& kept : {app.drive_mark, app.unfinished_mark}) {
    if (kept && seen->mark == kept->mark) return false;
  }
  return std::find(app.written_marks.begin(), app.written_marks.end() - 1, seen->mark) != app.written_marks.end() - 1;
}

// The settings' database id when it is worth comparing against a file's.
std::optional<std::string> expected_id(const App& app) {
  if (app.settings.database_id && !app.settings.database_id->empty()) return app.settings.database_id;
  return std::nullopt;
}

void raise_conflict(App& app) {
  if (app.pending == 0) {
    // A rewrite due with nothing counted: the last write from here may be missing from the file.
    log_line("the file on the drive was changed elsewhere after a write from here that may not have "
             "reached it; waiting to be told whether to keep the file or this memory copy");
  } else {
    log_line("the file on the drive was changed elsewhere while " + changes_are(app.pending) +
             " pending here; waiting to be told which to keep");
  }
  app.conflict_waiting = true;
}

// The bookkeeping of a write of the memory copy into the drive file.
bool finish_write_back(App& app, std::string_view path, std::uint64_t pending_before,
                       const qv::Result<void>& outcome) {
  if (!outcome) {
    log_line("memory couldn't be written to the drive: " + outcome.error().one_line());
    app.rewrite_drive = true;
    app.drive_on = false;
    return false;
  }
  log_line("memory written to the drive (" + std::to_string(pending_before) + " pending)");
  app.last_drive_write = Clock::now();
  app.pending = 0;
  app.memory_ahead = false;
  app.rewrite_drive = false;
  write_key_record_copy(app, path);
  return true;
}

// A journal left by a change or write-back that was cut off keeps read-only connections out
// (SQLite must roll it back first); one read-write open rolls it back.
void settle_hot_journal(std::string_view path) {
  if (!file_present(path_with_suffix(path, "-journal"))) return;
  if (auto db = open_drive_database(path)) (void)db->execute("SELECT count(*) FROM sqlite_master");
}

// Whether the file is as this worker left it. Its stamp is the quick answer. A stamp that
// differs, or that couldn't be read right after a write, is not yet a change made elsewhere:
// a write cut off by the drive's going leaves a journal that the next open rolls back (the
// file's time moves), and a write may commit just before the path goes. Once any such journal
// is rolled back, the file is still this worker's own when it holds the last committed mark at
// the kept counter (the cut-off write rolled back) or the cut-off write's mark at the counter
// after it (that write committed); the stamp is then taken anew.
bool file_is_own(App& app, std::string_view path) {
  if (app.drive_stamp && file_stamp(path) == app.drive_stamp) return true;
  if (!app.drive_mark && !app.unfinished_mark) return false;
  settle_hot_journal(path);
  auto seen = read_drive_mark_from_file(path);
  if (!seen || (seen != app.drive_mark && seen != app.unfinished_mark)) return false;
  app.drive_mark = std::move(seen);
  app.unfinished_mark.reset();
  app.drive_stamp = file_stamp(path);
  return true;
}

// A write of the whole memory copy over a damaged file makes a new file; its mark and stamp are
// read back.
qv::Result<void> rewrite_damaged(App& app, std::string_view path) {
  auto r = rewrite_damaged_drive_file(app, path);
  if (r) {
    app.drive_mark = read_drive_mark_from_file(path);
    app.unfinished_mark.reset();
    app.drive_stamp = file_stamp(path);
  }
  return r;
}

// A file that can't be used now: only one that the health check judges bad is replaced; one
// that merely can't be read now (busy, still mounting, no rights) is tried again later.
qv::Result<void> replace_if_damaged(App& app, std::string_view path, std::string cause) {
  if (check_database_file(path) == FileVerdict::bad) return rewrite_damaged(app, path);
  return std::unexpected(qv::Error(std::move(cause)));
}

// The memory copy over the file, as one transaction of the file that commits at the counter after
// the one it finds; the memory copy carries the fresh mark it writes. A copy that went into a file
// that the path no longer names (another was renamed over it meanwhile) failed: the path's file is
// judged again at the next drive step, against the mark this write found.
qv::Result<void> copy_memory_into(App& app, std::string_view path) {
  auto drive = open_drive_database(path);
  if (!drive) {
    if (is_damaged(drive.error())) return replace_if_damaged(app, path, drive.error().display());
    return std::unexpected(qv::Error(drive.error().display()));
  }
  // The file is taken as it is now: this write replaces it, and a write cut off leaves it so.
  const std::string mark = fresh_drive_mark();
  auto before = read_drive_mark(*drive);
  app.unfinished_mark.reset();
  if (before) {
    app.drive_mark = *before;
    app.unfinished_mark = DriveMark{mark, before->counter + 1, before->db_id};
  }
  note_written_mark(app, mark);
  auto copied = meta_set(*app.memory, kDriveMarkKey, mark);
  const auto image = database_image(*app.memory);
  if (copied) copied = copy_database(*drive, *app.memory);
  bool in_path_file = true;
  std::optional<DriveMark> found;
  std::optional<DriveMark> written;
  if (copied) {
    if (auto after = read_drive_mark(*drive)) app.unfinished_mark = *after;
    found = app.drive_mark;
    written = app.unfinished_mark;
    in_path_file = settle_commit(app, *drive, path);
  }
  drive->close();
  if (!copied) {
    if (is_damaged(copied.error())) return replace_if_damaged(app, path, copied.error().display());
    return std::unexpected(qv::Error(copied.error().display()));
  }
  const auto back = in_path_file ? take_file_back(app, path, mark, image) : ReadBack{ReadBack::Kind::other_state, {}};
  if (back.kind == ReadBack::Kind::taken) return {};
  judge_file_later(app, back, found, written);
  if (back.kind == ReadBack::Kind::damaged) {
    return std::unexpected(qv::Error("the file is damaged after the write: " + back.detail));
  }
  if (back.kind == ReadBack::Kind::failed) {
    return std::unexpected(qv::Error("the file couldn't be read back: " + back.detail));
  }
  return std::unexpected(qv::Error("the file was replaced while memory was written to it"));
}

void daily_copy(App& app, std::string_view path) {
  const auto now = Clock::now();
  if (!drive_ready(app)) return;
  if (app.last_backup_check && now - *app.last_backup_check < kBackupCheckEvery) return;
  app.last_backup_check = now;
  const std::string prefix = "jix-" + local_time_text("%Y%m%d");
  auto copies = list_backups(backups_folder(path));
  if (std::any_of(copies.begin(), copies.end(),
                  [&](const BackupEntry& e) { return e.name.starts_with(prefix); })) {
    return;
  }
  auto made = make_backup_copy(app, path);
  if (made) {
    log_line("today's backup copy made: " + *made);
  } else {
    log_line("today's backup copy couldn't be made: " + made.error());
  }
}

// With a rewrite due and a file that is none of this worker's own states: a damaged file is
// replaced from memory; a healthy one holds changes made elsewhere and waits for the user.
void rewrite_changed_file(App& app, std::string_view path) {
  settle_hot_journal(path);
  switch (check_database_file(path)) {
    case FileVerdict::bad: {
      if (!memory_is_whole(app)) return;
      const auto before = app.pending;
      finish_write_back(app, path, before, rewrite_damaged(app, path));
      return;
    }
    case FileVerdict::good: {
      auto id = read_db_id(path);
      if (id && app.settings.database_id && *id == *app.settings.database_id) {
        raise_conflict(app);
      } else {
        log_line("the file on the drive is a different database; nothing written");
        app.conflict_waiting = true;
      }
      return;
    }
    case FileVerdict::unreadable:
      finish_write_back(app, path, app.pending,
                        std::unexpected(qv::Error("the file can't be read now")));
      return;
  }
}

}  // namespace

std::optional<std::string> memory_key_text(const App& app) {
  if (!app.memory) return std::nullopt;
  auto v = meta_get(*app.memory, "key");
  if (!v) return std::nullopt;
  return *v;
}

std::string fresh_drive_mark() { return to_hex(random_bytes<16>()); }

DbResult<bool> change_drive_file(App& app, const Database& drive,
                                 const std::function<DbResult<void>(const Database&)>& change,
                                 std::optional<std::string>& image) {
  // The change works on every page of the file as it is when the change begins, all held by the
  // connection, and nothing reaches the file before the commit: so the image taken before the
  // commit is what the commit is to leave, whatever rewrites the file meanwhile (a copy over it
  // that ignores SQLite's locks), and the read-back can tell.
  JIX_TRY(drive.execute("PRAGMA cache_spill = OFF; PRAGMA cache_size = -4194304"));  // up to 4 GiB
  auto tx = Transaction::begin(drive);
  if (!tx) return std::unexpected(tx.error());
  auto base = read_drive_mark(drive);
  if (!base) return std::unexpected(base.error());
  if (app.drive_mark && *base != *app.drive_mark) return false;  // rolled back: nothing written
  (void)database_image(drive);  // reads every page in
  app.drive_mark = *base;
  DriveMark next{fresh_drive_mark(), base->counter + 1, base->db_id};
  app.unfinished_mark = next;
  note_written_mark(app, next.mark);
  JIX_TRY(meta_set(drive, kDriveMarkKey, next.mark));
  JIX_TRY(change(drive));
  image = database_image(drive);
  JIX_TRY(tx->commit());
  return true;
}

bool settle_commit(App& app, const Database& drive, std::string_view path) {
  auto stamp = file_stamp(path);
  if (!path_names_open_file(drive)) {
    app.drive_stamp.reset();
    return false;
  }
  app.drive_mark = std::exchange(app.unfinished_mark, std::nullopt);
  app.drive_stamp = std::move(stamp);
  return true;
}

std::string changes_are(std::uint64_t count) {
  if (count == 1) return "1 change is";
  return std::to_string(count) + " changes are";
}

std::optional<std::string> watch_drive(App& app) {
  if (!app.memory) return locate_database(app);
  auto path = locate_database(app);
  if (!path) {
    if (app.drive_on) {
      app.drive_on = false;
      if (app.last_drive_write &&
          std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *app.last_drive_write) < 10s) {
        app.rewrite_drive = true;
      }
      log_line("the drive is off; working from memory");
    }
    return std::nullopt;
  }
  if (!app.drive_on) {
    app.drive_on = true;
    log_line("the drive is on");
  }
  if (app.conflict_waiting) return path;

  const bool unchanged = file_is_own(app, *path);
  if (app.rewrite_drive) {
    if (unchanged) {
      write_memory_to_drive(app, *path);
    } else {
      rewrite_changed_file(app, *path);
    }
  } else if (unchanged) {
    if (app.pending > 0 || app.memory_ahead) write_memory_to_drive(app, *path);
  } else if (app.pending > 0) {
    raise_conflict(app);
  } else if (holds_earlier_own_mark(app, *path)) {
    log_line("the file on the drive is an earlier state of this database, put back after a later write from "
             "here; waiting to be told whether to keep the file or this memory copy");
    app.conflict_waiting = true;
  } else {
    log_line("the file on the drive was changed elsewhere; reading it again");
    if (auto r = reload_from_drive(app, *path); !r) {
      log_line("it couldn't be read: " + r.error().message);
      if (r.error().code == "damaged") app.rewrite_drive = true;
    }
  }
  daily_copy(app, *path);
  return path;
}

std::expected<void, FunctionError> load_from_drive(App& app, std::string_view path,
                                                   std::chrono::milliseconds wait) {
  if (auto want = expected_id(app)) {
    auto id = read_db_id(path);
    if (id && *id != *want) {
      log_line("the file on the drive is a different database; it wasn't read");
      if (app.memory) app.conflict_waiting = true;
      return std::unexpected(worker_error(
          "conflict", "The database file on the drive belongs to another installation of Ondrel."));
    }
  }
  auto drive = open_ready_drive_file(path, wait);
  if (!drive) return std::unexpected(load_error_answer(app, drive.error(), path));
  auto memory = open_memory_database();
  if (!memory) return std::unexpected(load_error_answer(memory.error()));
  if (auto copied = copy_database(*memory, *drive); !copied) {
    return std::unexpected(load_error_answer(copied.error()));
  }
  auto mark = read_drive_mark(*drive);
  drive->close();
  app.drive_stamp = file_stamp(path);
  app.drive_mark = mark ? std::optional<DriveMark>(*mark) : std::nullopt;
  app.unfinished_mark.reset();
  app.memory = std::move(*memory);
  app.located_path = std::string(path);
  app.storage_problem.reset();
  app.drive_on = true;
  app.memory_ahead = false;
  app.rewrite_drive = false;
  app.conflict_waiting = false;
  app.pending = 0;
  return {};
}

std::expected<void, FunctionError> reload_from_drive(App& app, std::string_view path) {
  const auto before = memory_key_text(app);
  if (auto r = load_from_drive(app, path, std::chrono::milliseconds(0)); !r) return r;
  const auto after = memory_key_text(app);
  if (before != after) {
    forget_data_key(app);
    app.session_digest.reset();
  }
  return {};
}

ReadBack take_file_back(App& app, std::string_view path, std::string_view written,
                        const std::optional<std::string>& image) {
  using Kind = ReadBack::Kind;
  auto failure = [](const DbError& e) { return ReadBack{is_damaged(e) ? Kind::damaged : Kind::failed, e.display()}; };
  auto fresh = open_memory_database();
  if (!fresh) return {Kind::failed, fresh.error().display()};
  {
    auto drive = open_drive_database(path);
    if (!drive) return failure(drive.error());
    if (auto copied = copy_database(*fresh, *drive); !copied) return failure(copied.error());
  }
  if (auto whole = check_whole(*fresh); !whole) return failure(whole.error());
  auto mark = meta_get(*fresh, kDriveMarkKey);
  if (!mark) return failure(mark.error());
  if (*mark != written) return {Kind::other_state, {}};
  // Read after the copy: a file that holds the write's pages now held them when it was copied.
  if (image && !file_holds_pages(path, *image)) {
    return {Kind::damaged, "it was rewritten elsewhere while this write went into it, and holds part of each"};
  }
  app.memory = std::move(*fresh);
  return {Kind::taken, {}};
}

void judge_file_later(App& app, const ReadBack& back, std::optional<DriveMark> found,
                      std::optional<DriveMark> written) {
  app.drive_stamp.reset();
  app.drive_mark = std::move(found);
  app.unfinished_mark = std::move(written);
  if (back.kind == ReadBack::Kind::damaged) {
    log_line("the file on the drive is damaged after a write from here (" + back.detail +
             "); keeping this memory copy and waiting to be told whether to replace the file from it or from a "
             "backup copy");
    app.conflict_waiting = true;
  }
}

bool memory_is_whole(App& app) {
  if (!app.memory) return false;
  auto whole = check_whole(*app.memory);
  if (whole) return true;
  log_line("the memory copy fails its check (" + whole.error().display() +
           "); nothing is written from it; waiting to be told whether to keep the file on the drive");
  app.conflict_waiting = true;
  return false;
}

bool write_memory_to_drive(App& app, std::string_view path) {
  if (!app.memory) return false;
  if (!memory_is_whole(app)) return false;
  const std::uint64_t before = app.pending;
  settle_hot_journal(path);
  auto id = read_db_id(path);
  if (id) {
    if (!app.settings.database_id || *id != *app.settings.database_id) {
      log_line("the file on the drive is a different database; nothing written");
      app.conflict_waiting = true;
      return false;
    }
    return finish_write_back(app, path, before, copy_memory_into(app, path));
  }
  if (app.settings.database_id) {
    return finish_write_back(app, path, before,
                             replace_if_damaged(app, path, "the database id can't be read"));
  }
  return finish_write_back(app, path, before, copy_memory_into(app, path));
}

qv::Result<void> write_key_record_file(std::string_view database_path, const qv::Json& record) {
  return replace_text_file(key_record_copy_path(database_path), qv::json_dump_pretty(record, 2));
}

void write_key_record_copy(App& app, std::string_view path) {
  if (!app.key_copy_due || !app.memory) return;
  auto value = meta_get(*app.memory, "key");
  if (!value || !*value) return;
  qv::Json record = qv::Json::parse(**value, nullptr, false);
  if (record.is_discarded()) return;
  if (auto w = write_key_record_file(path, record); !w) {
    log_line("the key record's copy couldn't be written: " + w.error().one_line());
    return;
  }
  app.key_copy_due = false;
}

std::expected<void, FunctionError> refuse_unsaved_changes(App& app) {
  (void)watch_drive(app);
  if (!app.memory) return {};
  if (app.conflict_waiting) {
    return std::unexpected(worker_error(
        "conflict", "The drive's copy and this one differ. Log in and choose which to keep first."));
  }
  if (app.pending > 0) {
    return std::unexpected(worker_error_with(
        "conflict", changes_are(app.pending) + " not on the drive yet. Connect the drive first."));
  }
  return {};
}

}  // namespace jix
