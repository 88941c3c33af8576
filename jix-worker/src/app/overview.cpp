/*
 * Builds the start page's summary and changes the secure area's time limit. The summary takes the
 * move facts from the settings and drives, reads the audit rows, meta values and schema version
 * inside one read_memory call, and adds the App's current state last; one failed read fails the
 * whole answer. The settings call changes the App first and then writes the file, going back to
 * the old time when the write fails.
 */
#include "jix-worker/src/app/overview.hpp"

#include <optional>
#include <string>
#include <utility>

#include "jix-worker/src/app/drives.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/place.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/store/log.hpp"

namespace jix {
namespace {

using qv::Json;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The number when it is a JSON integer from 1 to 720 (15.0 is a fraction here).
std::optional<std::int64_t> secure_minutes_of(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("secure_minutes");
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  std::int64_t n = 0;
  // Large unsigned values are refused before the cast, so the conversion to a signed number can't
  // overflow. Negative numbers take the other branch and fail the lower bound.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxSecureMinutes)) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else {
    n = it->get<std::int64_t>();
  }
  if (n < 1 || n > kMaxSecureMinutes) return std::nullopt;
  return n;
}

}  // namespace

// With a fixed drive in the setting, "drives" stays empty and no drive is listed. When the
// database's letter isn't known, "drive" is null and no entry is marked as current.
Json move_facts(const App& app) {
  const bool roaming = is_drive_relative(app.settings);
  const std::optional<char> letter = database_drive_letter(app);
  Json drives = Json::array();
  if (roaming) {
    for (const DriveEntry& d : database_drives(app, "\\")) {
      drives.push_back(Json{{"current", letter.has_value() && *letter == d.letter},
                            {"free_gb", d.free_gb},
                            {"label", d.label},
                            {"letter", std::string(1, d.letter)},
                            {"system", d.system}});
    }
  }
  return Json{{"drive", letter ? Json(std::string(1, *letter)) : Json(nullptr)},
              {"drives", std::move(drives)},
              {"folder", database_setting_folder(app)},
              {"roaming", roaming}};
}

qv::worker::FunctionResult overview_function(App& app, const Json& data, const qv::worker::FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(std::move(s.error()));
  Json move = move_facts(app);
  if (!app.memory) return std::unexpected(storage_offline_error());
  Json out = Json::object();
  auto read = read_memory(app, [&](const Database& db) -> DbResult<void> {
    auto rows = list_audit(db, kOverviewActivityRows);
    if (!rows) return std::unexpected(std::move(rows.error()));
    Json activity = Json::array();
    for (const AuditRow& row : *rows) activity.push_back(audit_item(row));
    // Pairs each member of the answer with its meta key; only "id" differs, being stored as
    // "db_id". A value that was never stored becomes null, while a failed read ends the whole
    // call.
    for (auto [member, key] : {std::pair{"id", "db_id"}, {"created", "created"}, {"recovery_made", "recovery_made"}}) {
      auto value = meta_get(db, key);
      if (!value) return std::unexpected(std::move(value.error()));
      out[member] = optional_text(*value);
    }
    auto schema = schema_version(db);
    if (!schema) return std::unexpected(std::move(schema.error()));
    out["schema"] = *schema;
    out["activity"] = std::move(activity);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  out["database"] = optional_text(app.located_path);
  out["drive"] = app.drive_on;
  out["pending"] = app.pending;
  out["move"] = std::move(move);
  return out;
}

qv::worker::FunctionResult settings_function(App& app, const Json& data, const qv::worker::FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(std::move(s.error()));
  if (auto k = require_secure_area(app); !k) return std::unexpected(std::move(k.error()));
  const std::optional<std::int64_t> minutes = secure_minutes_of(data);
  if (!minutes) {
    return std::unexpected(worker_error("bad_argument", "The time is a whole number of minutes, from 1 to 720."));
  }
  // Kept for the way back: write_settings takes its text from the App's settings, so they have to
  // change before the file does.
  const std::chrono::seconds kept = app.settings.secure_time;
  app.settings.secure_time = std::chrono::seconds(*minutes * 60);
  // Settings without a path count as written, so the new time then holds only for as long as these
  // settings stay loaded.
  if (auto w = write_settings(app.settings); !w) {
    log_line("jix.json couldn't be written: " + w.error().one_line());
    app.settings.secure_time = kept;
    return std::unexpected(worker_error(
        "internal", "Ondrel's settings file on this PC couldn't be saved. The details are in Ondrel's log file."));
  }
  // Comes after the save, so a change that was taken back leaves no row.
  write_audit(app, "settings changed", "the secure area locks after " + std::to_string(*minutes) + " minutes");
  return Json{{"secure_minutes", *minutes}};
}

}  // namespace jix
