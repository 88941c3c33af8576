/*
 * Moves the App between the user's own settings and the sample's, and looks after the folder the
 * sample runs in. The work folder is derived from the sample folder's path each time and stored
 * nowhere, so making and deleting it depend on the same calculation. Putting the sample away first
 * clears what belongs to the sample's database, then restores the settings, and deletes the folder
 * last.
 */
#include "jix-worker/src/app/sample/sample_switch.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/store/log.hpp"
#include "platform/drives.hpp"

namespace jix {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The length of the path's root ("C:\", "\", "/", "C:"); 0 for a relative path.
std::size_t root_length(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // "C:\x" has a root of 3 characters and the drive-relative "C:x" one of 2.
    return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  }
  return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

}  // namespace

void remove_folder_tree(std::string_view folder) {
  auto native = qv::platform::native_path(folder);
  if (!native) return;
  std::error_code ec;
  std::filesystem::remove_all(*native, ec);
}

std::string sample_work_folder(std::string_view sample_folder) {
  // "C:\Data\sample\" loses its last separator and gives "C:\Data\sample-work"; "C:\" is all root,
  // so it isn't trimmed and falls back to the working folder.
  const std::size_t root = root_length(sample_folder);
  std::string_view path = sample_folder;
  // A trailing separator names the same folder.
  while (path.size() > root && is_separator(path.back())) path.remove_suffix(1);
  // A root (or nothing) has no parent: the work folder goes below the working folder.
  if (path.size() <= root) return child_path(".", "sample-work");
  return sibling_path(path, "sample-work");
}

void forget_place(App& app) {
  app.located_path.reset();
  app.health_cache.verdict.reset();
  app.last_backup_check.reset();
  app.drive_on = false;
}

void put_away_sample(App& app) {
  // Without saved settings there is nothing to restore, so a second call changes nothing.
  if (!app.saved_settings) return;
  MachineSettings own = std::move(*app.saved_settings);
  app.saved_settings.reset();

  // Everything down to the last drive write describes the sample's database; a value left behind
  // would be applied to the user's own. Pending changes to the sample are dropped, not saved.
  forget_data_key(app);
  app.session_digest.reset();
  app.memory.reset();
  app.pending = 0;
  app.drive_stamp.reset();
  app.drive_mark.reset();
  app.unfinished_mark.reset();
  app.written_marks.clear();
  app.memory_ahead = false;
  app.rewrite_drive = false;
  app.conflict_waiting = false;
  app.key_copy_due = false;
  app.last_drive_write.reset();

  app.settings = std::move(own);

  forget_place(app);
  // The user's own count and lock-out come back: putting the sample away never shortens a wait.
  app.wrong_passwords = std::exchange(app.saved_wrong_passwords, 0);
  app.lockout_until = std::exchange(app.saved_lockout_until, std::nullopt);

  // This has to follow the restored settings, because the sample's own settings don't name the
  // sample folder.
  if (app.settings.sample) remove_folder_tree(sample_work_folder(*app.settings.sample));
  log_line("the sample data was put away");
}

void remove_sample_work(const App& app) {
  if (app.settings.sample) remove_folder_tree(sample_work_folder(*app.settings.sample));
}

std::optional<std::string> find_sample_data(const App& app) {
  // While the sample is open the current settings hold no sample folder, so the saved ones are
  // asked.
  const std::optional<std::string>& sample =
      app.saved_settings ? app.saved_settings->sample : app.settings.sample;
  if (!sample) return std::nullopt;
  if (!qv::platform::path_exists(child_path(*sample, "jix.db")) ||
      !qv::platform::path_exists(child_path(*sample, "password.txt"))) {
    return std::nullopt;
  }
  return sample;
}

}  // namespace jix
