// Following the database file on the drive: the drive step that notices the drive coming and
// going, writes changes held in memory back, reads a file changed elsewhere again or waits for
// the user when both sides changed, and makes the day's backup copy; the loads of the drive
// file into memory, the write-back of the memory copy and the key record's copy beside it.
//
// Every operation here runs with the App locked.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jix-worker/src/app/app.hpp"

namespace jix {

// The drive step: gives the path of the database file on the drive, or none. It reports no
// failure: failures are log lines and flags, and the next step tries again.
std::optional<std::string> watch_drive(App& app);

// Opens the drive file (waiting up to `wait` while the drive is still getting ready) and makes
// it the new memory copy. A file holding another installation's database is refused.
std::expected<void, FunctionError> load_from_drive(App& app, std::string_view path,
                                                   std::chrono::milliseconds wait);
// Reads a file changed elsewhere into memory again; the session and the secure area end when
// the key record changed with it.
std::expected<void, FunctionError> reload_from_drive(App& app, std::string_view path);
// Writes the whole memory copy into the drive file; true when the file now holds it.
bool write_memory_to_drive(App& app, std::string_view path);
// Writes `record` as the key record's copy beside the database file (two-space JSON).
qv::Result<void> write_key_record_file(std::string_view database_path, const qv::Json& record);
// Writes the key record's copy beside the database file when one is due.
void write_key_record_copy(App& app, std::string_view path);

// A fresh random mark for a write of the drive's file.
std::string fresh_drive_mark();
// Runs `change` on the drive's open file in one transaction that also sets a fresh mark, held as
// the unfinished write's mark (with the counter it commits at) until `settle_commit` takes it,
// so that a drive pulled during the change comes back as its own. Gives false, having written
// nothing, when the open file doesn't hold the mark this worker keeps (another file took the
// path after the drive step looked). `image` takes the file's pages as the commit is to leave them.
DbResult<bool> change_drive_file(App& app, const Database& drive,
                                 const std::function<DbResult<void>(const Database&)>& change,
                                 std::optional<std::string>& image);
// After a write committed into the open drive file, before it is closed: whether the path still
// names that file. When it does, the written mark becomes the kept one and the stamp is read from
// the path. When another file has taken the path, or none is there now, the write is not on the
// drive: the kept mark stays the one the write found (so that a copy of the file from before it
// is still this worker's own), the written mark stays the unfinished one, and no stamp is kept.
bool settle_commit(App& app, const Database& drive, std::string_view path);

// What reading the file back after a write found.
struct ReadBack {
  enum class Kind {
    taken,        // the file holds the mark just written and is whole: it is the memory copy now
    other_state,  // the path names a file that doesn't hold that mark
    damaged,      // the file fails the whole check (or can't be copied for damage), or holds pages
                  // that this write didn't leave: another write went into the file meanwhile
    failed,       // the file couldn't be read
  };
  Kind kind = Kind::taken;
  std::string detail;  // the error's text, for the damaged and failed kinds
};
// After a write that committed into the file the path names, before anything else trusts it:
// reads the file into a new memory database, never over the memory copy, and makes that the
// memory copy only when it holds the mark `written`, passes the whole check and, where the write
// took the image its commit was to leave, holds exactly those pages.
ReadBack take_file_back(App& app, std::string_view path, std::string_view written,
                        const std::optional<std::string>& image);
// A write whose result isn't in the path's file as far as this worker can tell: the next drive
// step judges the file as it judges a drive that comes back, against the mark the write found
// and the one it wrote; the damaged kind waits for the user at once.
void judge_file_later(App& app, const ReadBack& back, std::optional<DriveMark> found,
                      std::optional<DriveMark> written);

// Whether the memory copy passes the whole check; when it doesn't, it is logged, nothing may be
// written from it, and the user is asked (the drive's file may be the one to keep).
bool memory_is_whole(App& app);

// Refuses while changes aren't on the drive yet (runs the drive step first): "conflict".
std::expected<void, FunctionError> refuse_unsaved_changes(App& app);

// The meta "key" text of the memory copy; none without a copy, without the row, or when it
// can't be read.
std::optional<std::string> memory_key_text(const App& app);

// "1 change is" or "{n} changes are".
std::string changes_are(std::uint64_t count);

}  // namespace jix
