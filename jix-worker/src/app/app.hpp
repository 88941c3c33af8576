// The application record: the whole state of jix_worker, kept behind one mutex (the holder of
// qv-worker's worker library) for the life of the process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/yubikey/key_device.hpp"
#include "platform/error.hpp"
#include "qv-worker/src/lib/function_error.hpp"

namespace jix {

using qv::worker::FunctionError;
using qv::worker::worker_error;
using qv::worker::worker_error_with;

using Clock = std::chrono::steady_clock;

// The drive's database file as this worker last wrote or loaded it: its size and last-write
// time, and which file it is (device and inode), so that another file renamed over the path (a
// sync tool's copy) never passes for it; inode numbers are reused, so size and time still count.
struct DriveStamp {
  std::uint64_t size = 0;
  std::int64_t write_time = 0;  // last write, in nanoseconds since 1970
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DriveStamp&) const = default;
};

enum class Health { damaged, healthy };

// The cached health check of the drive file.
struct HealthCache {
  std::uint64_t size = 0;
  std::int64_t write_time = 0;
  std::optional<Health> verdict;
};

// The opener an App starts with: there is never a key (NoKey). The worker's start installs
// the real one.
KeyResult<std::unique_ptr<KeyDevice>> no_key_opener();

struct App {
  explicit App(MachineSettings machine_settings);

  std::optional<DriveStamp> drive_stamp;
  // The drive file's mark as this worker last wrote or loaded it, and the mark of a write cut
  // off before it was known to have committed (at the counter after the kept one).
  std::optional<DriveMark> drive_mark;
  std::optional<DriveMark> unfinished_mark;
  // The marks this worker wrote into the drive file, the newest last (a few): a file that holds
  // one of them but isn't the state this worker left is an earlier state of its own put back.
  std::deque<std::string> written_marks;
  MachineSettings settings;
  std::optional<Database> memory;
  std::optional<std::string> located_path;
  std::optional<MachineSettings> saved_settings;
  // The user's wrong-password count and lock-out, set aside with saved_settings.
  std::uint32_t saved_wrong_passwords = 0;
  std::optional<Clock::time_point> saved_lockout_until;
  std::chrono::milliseconds key_touch_wait{20'000};
  std::chrono::milliseconds ready_wait{20'000};
  Clock::time_point secure_activity;
  std::optional<Clock::time_point> lockout_until;
  std::optional<Clock::time_point> last_drive_write;
  std::optional<Clock::time_point> last_backup_check;
  HealthCache health_cache;
  KeyLister key_lister = no_key_opener;
  KeyTimer key_timer;
  std::uint64_t pending = 0;
  std::uint32_t kdf_iterations = 600'000;
  std::uint32_t wrong_passwords = 0;
  std::optional<std::array<std::uint8_t, 32>> data_key;
  std::optional<std::array<std::uint8_t, 32>> session_digest;
  bool drive_on = false;
  bool memory_ahead = false;
  bool rewrite_drive = false;
  bool conflict_waiting = false;
  bool key_copy_due = false;
  // Why the last set-up or load couldn't write the database's place (a folder that is there but
  // read-only, or not this account's to write), until a load succeeds.
  std::optional<std::string> storage_problem;
};

// Only a ready drive takes a change directly: found at the last drive step, no conflict, no
// rewrite due, nothing in memory that the drive lacks.
bool drive_ready(const App& app);

// Overwrites the data key with zeros and drops it.
void forget_data_key(App& app);

// Forgets the database held: key, session, memory copy and the drive bookkeeping.
// The located path and drive_on stay.
void unload_database(App& app);

// The answer for a database file that couldn't be opened, checked or copied (logged).
FunctionError load_error_answer(const DbError& error);

// Why the database at `path` (a lettered or plain path) can't be written where it is or would
// be: the nearest folder of it that exists, on the drive, or the file itself, is read-only or
// not this account's to write ("The folder /srv/jix/JIX can't be written: it is read-only.").
// None when it can be written, or when the drive's own folder isn't there (the drive is away).
std::optional<std::string> unwritable_place(std::string_view path);

// load_error_answer for the database at `path`: a failure to open or write whose place can't
// be written says so (kept as the App's storage_problem), not that the drive is away.
FunctionError load_error_answer(App& app, const DbError& error, std::string_view path);

}  // namespace jix
