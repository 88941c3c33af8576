/*
 * Runs the worker on a throw-away copy of the sample database and guards the functions that must
 * not touch it. Opening goes in two halves: first the refusals, the password, the copy and the
 * copy's id, all while the user's own database is still in use; then the switch of settings and a
 * normal sign-in with the sample's password. App.saved_settings is both the place where the user's
 * settings wait and the sign that the sample is open, so a failed sign-in has to go through
 * put_away_sample.
 */
#include "jix-worker/src/app/sample/sample_data.hpp"

#include <chrono>
#include <utility>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/drive_watch.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/sample/sample_switch.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/store/log.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDatabaseName = "jix.db";
constexpr std::string_view kKeyCopyName = "jix.db.key.json";

// The settings the worker runs on while the sample is open: never written anywhere.
MachineSettings sample_settings(std::string working_copy, std::string id) {
  // The sample folder isn't carried over into these settings, which is why find_sample_data and
  // put_away_sample work from the user's own settings instead.
  MachineSettings s;
  s.database = std::move(working_copy);
  s.database_id = std::move(id);
  s.secure_time = 3600s;
  return s;
}

qv::worker::FunctionResult open_sample(App& app) {
  if (app.saved_settings) return std::unexpected(worker_error("conflict", "The sample data is already open."));
  if (app.session_digest) return std::unexpected(worker_error("conflict", "Log out first."));
  // The switch below unloads the user's database, so changes that aren't saved yet stop the sample
  // here.
  if (auto r = refuse_unsaved_changes(app); !r) return std::unexpected(r.error());
  const std::optional<std::string> folder = find_sample_data(app);
  if (!folder) return std::unexpected(worker_error("conflict", "This copy of Ondrel has no sample data."));
  auto password = read_sample_password(*folder);
  if (!password) {
    return std::unexpected(worker_error_with("internal", "The sample data couldn't be read: " + password.error()));
  }
  const std::string work = sample_work_folder(*folder);
  auto copy = copy_sample_data(work, *folder);
  if (!copy) {
    return std::unexpected(
        worker_error_with("internal", "The sample data couldn't be copied: " + copy.error().one_line()));
  }
  // The id is read from the copy before anything of the user's is unloaded, so a file that isn't a
  // usable database costs no more than the work folder.
  auto id = read_db_id(*copy);
  if (!id) {
    remove_folder_tree(work);
    return std::unexpected(worker_error("internal", "The sample data isn't a Ondrel database."));
  }

  unload_database(app);
  // From here on the sample counts as open, and every failure has to be undone by put_away_sample.
  app.saved_settings = std::exchange(app.settings, sample_settings(*copy, *id));
  forget_place(app);
  // The user's count and lock-out wait with the user's settings; the sample starts afresh.
  app.saved_wrong_passwords = std::exchange(app.wrong_passwords, 0);
  app.saved_lockout_until = std::exchange(app.lockout_until, std::nullopt);

  // The wrong-password count and the lock-out were set aside above, so a wait the user still has
  // to sit out doesn't block this sign-in.
  auto signed_in = unlock_with_password(app, qv::Json{{"password", *password}});
  if (!signed_in) {
    // This also brings back the user's own count, so a sample password that fails isn't held
    // against the user.
    put_away_sample(app);
    return signed_in;
  }
  // The mark goes into the working copy, where refuse_sample can find it by the database alone,
  // without saved_settings.
  if (!app.memory || !is_sample_database(*app.memory)) {
    (void)apply_change(app, [](const Database& db) { return meta_set(db, "sample", "1"); });
  }
  log_line("the sample data is open");
  return signed_in;
}

}  // namespace

bool is_sample_database(const Database& db) {
  auto value = meta_get(db, "sample");
  return value && value->has_value();
}

std::expected<void, FunctionError> refuse_sample(const App& app) {
  // Either sign is enough: the saved settings, or the mark inside the database that is held in
  // memory.
  if (!app.saved_settings && !(app.memory && is_sample_database(*app.memory))) return {};
  return std::unexpected(worker_error(
      "conflict", "That isn't available with the sample data. Press \"Start my own\" to keep data of your own."));
}

std::expected<std::string, std::string> read_sample_password(std::string_view sample_folder) {
  const std::string path = child_path(sample_folder, "password.txt");
  auto text = read_text_file(path);
  if (!text) return std::unexpected("couldn't read " + path);
  if (!is_valid_utf8(*text)) return std::unexpected(path + " isn't UTF-8 text");
  return std::string(trim_white(*text));
}

qv::Result<std::string> copy_sample_data(std::string_view work_folder, std::string_view sample_folder) {
  // Leftovers of an earlier run go first, so an old key copy can't end up beside a new database.
  remove_folder_tree(work_folder);
  if (auto r = make_folders(work_folder); !r) return std::unexpected(r.error());
  const std::string copy = child_path(work_folder, kDatabaseName);
  if (auto r = copy_file(child_path(sample_folder, kDatabaseName), copy); !r) return std::unexpected(r.error());
  const std::string key_copy = child_path(sample_folder, kKeyCopyName);
  if (file_present(key_copy)) {
    if (auto r = copy_file(key_copy, child_path(work_folder, kKeyCopyName)); !r) return std::unexpected(r.error());
  }
  return copy;
}

qv::worker::FunctionResult sample_function(App& app, const qv::Json& data, const qv::worker::FunctionCall&) {
  // A missing "on", or one that isn't a boolean, counts as off; put_away_sample does nothing when
  // no sample is open.
  const bool on = data.is_object() && data.contains("on") && data["on"].is_boolean() && data["on"].get<bool>();
  if (on) return open_sample(app);
  put_away_sample(app);
  return qv::Json{{"sample", false}};
}

}  // namespace jix
