/*
 * Builds the JSON answer that tells a caller how the worker stands: its state, the database's
 * place, the waits, the sealed area and the sample data. status_answer runs tick and
 * locate_database first, then works out `found`, `drive`, `held` and `state`, and the later
 * members rest on these. What needs the memory copy is read only while `held` is true. A failed
 * read gives an absent, zero or null value and the rest of the answer still goes out.
 */
#include "jix-worker/src/app/status.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "jix-worker/src/app/backup/backup_files.hpp"
#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sample/sample_data.hpp"
#include "jix-worker/src/app/sample/sample_switch.hpp"
#include "jix-worker/src/events/due/due_list.hpp"
#include "jix-worker/src/events/local_time.hpp"
#include "platform/drives.hpp"

namespace jix {
namespace {

// Whole seconds, rounded up, until `until`; 0 once it has passed.
std::uint64_t seconds_until(Clock::time_point until, Clock::time_point now) {
  if (until <= now) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  // Adding one nanosecond less than a second before dividing rounds up: 1.2 s left gives
  // 2'199'999'999 / 1'000'000'000 = 2, while exactly 1 s stays 1. So 0 is given only once the time
  // has come.
  return static_cast<std::uint64_t>((ns + 999'999'999) / 1'000'000'000);
}

// The number of entries of the JSON list in meta "keys"; 0 when absent or not such a list.
std::uint64_t key_count(const std::optional<std::string>& text) {
  if (!text) return 0;
  try {
    const qv::Json list = qv::Json::parse(*text);
    // The array test matters because size() on a JSON object would count its members.
    return list.is_array() ? list.size() : 0;
  } catch (const qv::Json::exception&) {
    return 0;
  }
}

// Needs app.memory to hold a database, as it is dereferenced unchecked; status_answer tests `held`
// before each call.
std::optional<std::string> memory_meta(const App& app, std::string_view key) {
  auto value = meta_get(*app.memory, key);
  if (!value) return std::nullopt;  // a read error counts as absent
  return *value;
}

bool is_existing_file(const std::string& path) {
  auto native = qv::platform::native_path(path);
  if (!native) return false;
  // With an error code the check answers false for a path it can't examine, where the other
  // overload would throw.
  std::error_code ec;
  return std::filesystem::is_regular_file(*native, ec);
}

qv::Json drive_object(const DriveEntry& d) {
  return qv::Json{{"letter", std::string(1, d.letter)},
                  {"label", d.label},
                  {"free_gb", d.free_gb},
                  {"has_database", d.has_file},
                  {"system", d.system}};
}

// The members only a machine that isn't set up gets: where its database may go.
void add_new_machine_members(const App& app, qv::Json& out) {
  const std::string& database = app.settings.database;
  const bool relative = is_drive_relative(app.settings);
  out["usb_only"] = app.settings.usb_only;
  // Exactly one of the two shapes is filled and the other's members are null, so a reader can tell
  // a choice of drives from a fixed path.
  if (relative) {
    qv::Json drives = qv::Json::array();
    for (const DriveEntry& d : database_drives(app, database)) drives.push_back(drive_object(d));
    out["drives"] = std::move(drives);
    out["path"] = database;
    out["folder"] = database_setting_folder(app);
    out["fixed"] = nullptr;
  } else {
    out["drives"] = nullptr;
    out["path"] = nullptr;
    out["folder"] = nullptr;
    out["fixed"] = qv::Json{{"path", database}, {"has_database", is_existing_file(database)}};
  }
}

}  // namespace

DbResult<std::size_t> count_due_reminders(const Database& memory, std::int64_t now) {
  auto due = due_reminders(memory, now, std::nullopt);
  if (!due) return std::unexpected(std::move(due.error()));
  return due->size();
}

qv::Json status_answer(App& app, const qv::Json& data) {
  tick(app);

  const std::optional<std::string> found = locate_database(app);
  const bool drive = found.has_value();
  const bool held = app.memory.has_value() && app.memory->is_open();
  const bool has_id = app.settings.database_id.has_value();

  std::string state;
  if (held) {
    // The memory copy decides before the drive does: while it is held, a missing drive never gives
    // "offline". The state is also per caller, since it depends on the token in `data`.
    state = check_token(app, data) ? "unlocked" : "locked";
  } else if (!has_id) {
    state = "new";
  } else {
    state = drive ? "locked" : "offline";
  }
  const auto now = Clock::now();

  qv::Json out = qv::Json::object();
  out["state"] = state;
  out["version"] = kWorkerVersion;
  out["in_use"] = app.session_digest.has_value();
  out["held"] = held;
  out["drive"] = drive;
  out["pending"] = app.pending;
  out["conflict"] = app.conflict_waiting;
  // The order of the tests matters: `drive` guards the dereference of `found`, and the file's
  // health is looked at only when no memory copy is held.
  out["damaged"] = !held && has_id && drive && drive_file_health(app, *found) == FileHealth::damaged;
  // The database's place as it is now when it is found, else what the last set-up or load met.
  std::optional<std::string> problem = found ? unwritable_place(*found) : app.storage_problem;
  out["storage_problem"] = problem ? qv::Json(*problem) : qv::Json(nullptr);

  std::uint64_t reminders = 0;
  if (held) {
    if (auto minute = local_now(*app.memory)) {
      if (auto count = count_due_reminders(*app.memory, *minute)) reminders = *count;
    }
  }
  out["reminders"] = reminders;

  if (app.located_path) {
    out["database"] = *app.located_path;
  } else if (found) {
    out["database"] = *found;
  } else {
    out["database"] = nullptr;
  }

  out["wait"] = app.lockout_until ? seconds_until(*app.lockout_until, now) : 0;
  if (held && drive && drive_ready(app)) {
    // A write 2.5 s ago leaves 3.5 s of the six, reported as 4. Zero means no wait is left,
    // whereas null means there is no ready drive or no memory copy.
    out["drive_wait"] =
        app.last_drive_write ? seconds_until(*app.last_drive_write + std::chrono::seconds(6), now) : 0;
  } else {
    out["drive_wait"] = nullptr;
  }

  // The data key belongs to the whole App, so the state is tested too: a caller whose token isn't
  // accepted gets false even while the key is held.
  out["secure"] = state == "unlocked" && app.data_key.has_value();
  out["secure_minutes"] = static_cast<std::uint64_t>(app.settings.secure_time.count() / 60);
  out["min_password"] = kMinPasswordLength;

  if (held) {
    out["recovery"] = memory_meta(app, "recovery").has_value();
    out["keys"] = key_count(memory_meta(app, "keys"));
  } else {
    // Null says it isn't known without the memory copy, unlike false; the key count can still come
    // from the file.
    out["recovery"] = nullptr;
    out["keys"] = found ? key_count(read_meta_from_file(*found, "keys")) : 0;
  }

  const bool sample_open = app.saved_settings.has_value();
  const bool sample = sample_open || (held && memory_meta(app, "sample").has_value());
  out["sample"] = sample;
  const std::optional<std::string> sample_folder = find_sample_data(app);
  out["sample_offered"] = !sample && !app.session_digest && app.pending == 0 && !app.conflict_waiting &&
                          sample_folder.has_value();
  // Depends on `sample_open`, not `sample`: a held database merely marked as sample gets no such
  // member.
  if (sample_open) {
    std::optional<std::string> password;
    if (sample_folder) {
      if (auto read = read_sample_password(*sample_folder)) password = std::move(*read);
    }
    out["sample_password"] = password ? qv::Json(*password) : qv::Json(nullptr);
  }

  if (state == "unlocked") {
    std::string letters;
    for (const DriveEntry& d : list_drives("\\")) {
      if (d.removable_bus) letters += d.letter;
    }
    out["externals"] = letters;
  }
  if (state == "new") add_new_machine_members(app, out);
  return out;
}

// Asks for no session: a token that check_token turns down changes the answer's state and isn't an
// error.
qv::worker::FunctionResult status_function(App& app, const qv::Json& data, const qv::worker::FunctionCall&) {
  return status_answer(app, data);
}

}  // namespace jix
