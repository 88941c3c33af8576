/*
 * Makes, names, lists and prunes backup copies, and swaps damaged database files out of the way.
 * New files are first written under a temporary name (".part" or ".new") and then renamed, so a
 * half-written file doesn't appear under a final name. The local-time stamp in each copy's name
 * carries its age: list_backups sorts on the name, and make_backup_copy prunes by that order.
 * drive_file_health keeps its last definite verdict in the App.
 */
#include "jix-worker/src/app/backup/backup_files.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "jix-worker/src/app/drive_files.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/store/log.hpp"

namespace jix {
namespace {

// Bounds the search for a free name: suffixes -2 to -10000 are tried before make_backup_copy gives
// up.
constexpr int kMaxNameTries = 10'000;

// The name with every trailing ".db" removed: the key of the newest-first order.
std::string_view order_key(std::string_view name) {
  while (name.ends_with(".db")) name.remove_suffix(3);
  return name;
}

// Fixed-width fields from year down to second make text order the same as time order, which
// list_backups relies on.
std::string stamp_text() { return local_time_text("%Y%m%d-%H%M%S"); }

}  // namespace

std::string backups_folder(std::string_view database_path) {
  return sibling_path(database_path, "backups");
}

bool is_backup_file_name(std::string_view name) {
  // Refusing separators keeps a name inside the backups folder, and the ending leaves out
  // unfinished ".db.part" files.
  return name.starts_with("jix-") && name.ends_with(".db") &&
         name.find_first_of("/:\\") == std::string_view::npos;
}

std::vector<BackupEntry> list_backups(std::string_view folder) {
  std::vector<BackupEntry> out;
  auto entries = list_folder(folder);
  if (!entries) return out;
  for (auto& e : *entries) {
    // Names go on into JSON answers, which must be UTF-8.
    if (!is_valid_utf8(e.name) || !is_backup_file_name(e.name)) continue;
    out.push_back({std::move(e.name), e.size});
  }
  std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    // Compared whole, "jix-S-2.db" would sort below "jix-S.db", because '-' comes before '.'.
    // Without the ending, the longer "jix-S-2" is the greater and so counts as newer.
    return order_key(a.name) > order_key(b.name);
  });
  return out;
}

std::string local_time_text(std::string_view pattern) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when opening fails, so it is closed here too; closing
    // a null one does nothing.
    sqlite3_close_v2(db);
    return {};
  }
  std::string out;
  sqlite3_stmt* st = nullptr;
  // strftime gives NULL for a pattern it doesn't accept, which leaves the result empty.
  if (sqlite3_prepare_v2(db, "SELECT strftime(?1, 'now', 'localtime')", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(st, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    if (const auto* p = sqlite3_column_text(st, 0)) {
      out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

std::string path_with_suffix(std::string_view path, std::string_view text) {
  std::string out(path);
  out += text;
  return out;
}

std::expected<std::string, std::string> make_backup_copy(App& app, std::string_view database_path) {
  if (!app.memory) return std::unexpected(std::string("nothing is in memory"));
  const std::string folder = backups_folder(database_path);
  if (auto made = make_folders(folder); !made) return std::unexpected(made.error().one_line());

  const std::string stamp = stamp_text();
  std::string name = "jix-" + stamp + ".db";
  // A second copy within the same second becomes "jix-S-2.db", a third "jix-S-3.db".
  for (int n = 2; file_present(child_path(folder, name)); ++n) {
    if (n > kMaxNameTries) return std::unexpected(std::string("no free name for the copy"));
    name = "jix-" + stamp + "-" + std::to_string(n) + ".db";
  }
  const std::string final_path = child_path(folder, name);
  const std::string part = final_path + ".part";
  if (auto w = write_database_copy(part, *app.memory); !w) {
    remove_file(part);
    return std::unexpected(w.error().display());
  }
  if (auto r = rename_file(part, final_path); !r) {
    remove_file(part);
    return std::unexpected(r.error().one_line());
  }

  // Keep the 30 newest, counting the new copy, which stays even when a clock set back makes
  // its name look older than the others.
  std::size_t kept = 1;
  for (const auto& e : list_backups(folder)) {
    if (e.name == name) continue;
    // With 32 copies in all, the new one and 29 others stay and the last two in the list are
    // removed.
    if (kept < kBackupsKept) {
      ++kept;
      continue;
    }
    remove_file(child_path(folder, e.name));
  }
  return name;
}

qv::Result<std::string> set_aside_file(std::string_view path, std::string_view label) {
  std::string target = path_with_suffix(path, "." + std::string(label) + "-" + stamp_text());
  if (auto r = rename_file(path, target); !r) return std::unexpected(r.error());
  const std::string journal = path_with_suffix(path, "-journal");
  // SQLite looks for a rollback journal at the database's name plus "-journal", so it has to
  // follow the rename to stay paired with its file. A refusal isn't reported; a caller that needs
  // the old name free must look for the journal itself.
  if (file_present(journal)) (void)rename_file(journal, path_with_suffix(target, "-journal"));
  return target;
}

qv::Result<void> rewrite_damaged_drive_file(App& app, std::string_view database_path) {
  if (!app.memory) return {};
  const std::string fresh = path_with_suffix(database_path, ".new");
  // Written before the damaged file is touched, so a failure here leaves the drive's file in
  // place.
  if (auto w = write_database_copy(fresh, *app.memory); !w) {
    return std::unexpected(qv::Error(w.error().display()));
  }
  auto aside = set_aside_file(database_path, "damaged");
  if (!aside) return std::unexpected(aside.error());
  if (auto r = rename_file(fresh, database_path); !r) return std::unexpected(r.error());
  log_line("the file on the drive was damaged; it was set aside as " + *aside +
           " and written anew from memory");
  return {};
}

FileHealth drive_file_health(App& app, std::string_view path) {
  auto stamp = file_stamp(path);
  if (!stamp) return FileHealth::cant_tell;
  auto& cache = app.health_cache;
  if (cache.verdict && cache.size == stamp->size && cache.write_time == stamp->write_time) {
    return *cache.verdict == Health::damaged ? FileHealth::damaged : FileHealth::healthy;
  }
  switch (check_database_file(path)) {
    case FileVerdict::good:
      cache = {stamp->size, stamp->write_time, Health::healthy};
      return FileHealth::healthy;
    case FileVerdict::bad:
      cache = {stamp->size, stamp->write_time, Health::damaged};
      return FileHealth::damaged;
    case FileVerdict::unreadable:
      break;
  }
  // An unreadable file isn't cached, so the next call checks it again even if its size and time
  // are the same.
  return FileHealth::cant_tell;
}

}  // namespace jix
