/*
 * Turns jix.json into a MachineSettings and back. Reading refuses bad UTF-8, bad JSON, a missing
 * database and a bad time; the other members count as absent when their type is wrong. The path
 * read from is kept in the result and tells write_settings where to write. The saved text is built
 * from the known members alone, so an unknown member disappears at the next save, and an old
 * "idle_minutes" comes back as "secure_minutes".
 */
#include "jix-worker/src/app/machine_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/random.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {
namespace {

constexpr const char* kGiveDatabase = "jix.json: give \"database\", e.g. \"\\\\JIX\\\\jix.db\"";
constexpr const char* kSecureMinutes = "jix.json: \"secure_minutes\" is a whole number from 1 to 720";

// An empty text counts as missing, so "database": "" ends with the same message as no database at
// all.
std::optional<std::string> non_empty_text(const qv::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One write may take only part of the bytes, so it goes on with the rest, and a call interrupted
// by a signal is repeated. On false, errno still tells why.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Rewrites the file in place (creating or truncating it).
qv::Result<void> write_in_place(const std::string& target, std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return qv::fail(errno_text(errno));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved before close, which may overwrite it; a failing close counts only when everything before
  // it worked.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return qv::fail(errno_text(err));
  return {};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto len = static_cast<int32_t>(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (int32_t i = 0; i < len;) {
    UChar32 c = 0;
    // Moves i past one character and gives a negative value for an ill-formed sequence. A zero
    // byte is valid.
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

// "\JIX\jix.db" is drive-relative; "\\server\jix.db", "E:\JIX\jix.db" and an empty text aren't.
bool is_drive_relative(std::string_view d) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (d.empty() || !sep(d[0])) return false;
  if (d.size() >= 2 && d[0] == d[1]) return false;
  return true;
}

std::expected<MachineSettings, std::string> read_settings(const std::string& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(path + ": " + errno_text(errno));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(path + ": " + errno_text(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (!is_valid_utf8(text)) return std::unexpected(path + ": stream did not contain valid UTF-8");
  qv::Json doc;
  try {
    doc = qv::Json::parse(text);
  } catch (const qv::Json::exception& e) {
    return std::unexpected(path + ": " + e.what());
  }
  // Valid JSON that isn't an object, such as [], reads as having no members and so ends with the
  // message about the database.
  const qv::Json obj = doc.is_object() ? doc : qv::Json::object();

  MachineSettings s;
  auto db = non_empty_text(obj, "database");
  if (!db) return std::unexpected(kGiveDatabase);
  s.database = *db;

  const qv::Json* minutes = nullptr;
  // "idle_minutes" is looked at only when "secure_minutes" is missing or null; a bad
  // "secure_minutes" is an error, not a reason to fall back. With neither, the default of 900
  // seconds stays.
  if (auto it = obj.find("secure_minutes"); it != obj.end() && !it->is_null()) {
    minutes = &*it;
  } else if (auto old = obj.find("idle_minutes"); old != obj.end() && !old->is_null()) {
    minutes = &*old;
  }
  if (minutes != nullptr) {
    // Whole numbers only: 15.0 and 1e1 are numbers with a fraction or exponent, not whole ones.
    if (!minutes->is_number_unsigned()) return std::unexpected(kSecureMinutes);
    auto m = minutes->get<std::uint64_t>();
    // The range is checked before the multiplication, so it can't overflow: 720 gives 43200
    // seconds.
    if (m < 1 || m > 720) return std::unexpected(kSecureMinutes);
    s.secure_time = std::chrono::seconds(static_cast<std::int64_t>(m) * 60);
  }

  s.test_export_folder = non_empty_text(obj, "test_export_folder");
  s.settings_path = path;
  if (auto it = obj.find("database_id"); it != obj.end() && it->is_string()) {
    s.database_id = it->get<std::string>();
  }
  if (auto it = obj.find("usb_only"); it != obj.end() && it->is_boolean()) {
    s.usb_only = it->get<bool>();
  }
  s.sample = non_empty_text(obj, "sample");
  return s;
}

std::string settings_text(const MachineSettings& s) {
  qv::Json obj = qv::Json::object();
  obj["database"] = s.database;
  // Written as null when there is none, which read_settings takes as absent again.
  obj["database_id"] = s.database_id ? qv::Json(*s.database_id) : qv::Json(nullptr);
  obj["secure_minutes"] = static_cast<std::uint64_t>(s.secure_time.count() / 60);
  if (s.test_export_folder) obj["test_export_folder"] = *s.test_export_folder;
  if (s.usb_only) obj["usb_only"] = true;
  if (s.sample) obj["sample"] = *s.sample;
  return qv::json_dump_pretty(obj, 2) + "\n";
}

qv::Result<void> write_settings(const MachineSettings& s) {
  if (!s.settings_path) return {};
  namespace fs = std::filesystem;
  const std::string bytes = settings_text(s);

  // Write beside the file itself, not beside a link to it.
  std::string target = *s.settings_path;
  {
    std::error_code ec;
    // Also works for a file that doesn't exist yet; on an error the path is used as given.
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec && !resolved.empty()) target = resolved.string();
  }
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    keep_mode = true;
  }

  // The temporary file has to be in the target's own folder, because a rename can't cross file
  // systems.
  fs::path dir = fs::path(target).parent_path();
  std::string name = ".";
  name += fs::path(target).filename().string();
  name += ".tmp-";
  name += std::to_string(qv::platform::random_u64());
  const std::string temp = (dir / name).string();
  // A new file takes the usual mode (0666 less the umask); a rewritten one keeps its own.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
  if (fd < 0) return write_in_place(target, bytes);  // the folder takes no new file

  bool ok = write_all(fd, bytes);
  // Until this point the copy of an existing file is open to its owner only. fchmod isn't cut by
  // the umask, so the old mode comes back exactly, and the sync puts the bytes on disk before the
  // name points to them.
  if (ok && keep_mode) ok = ::fchmod(fd, mode) == 0;
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) {
    // Syncing the folder makes the rename itself last through a power cut. The new file is already
    // in place, so a failure here isn't reported.
    if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }
  ::unlink(temp.c_str());
  // A failed write, such as on a full disk, stops here with the old file untouched. Only a failed
  // rename goes on to the rewrite in place, which truncates the target first.
  if (!ok) return qv::fail(errno_text(err));
  return write_in_place(target, bytes);
}

}  // namespace jix
