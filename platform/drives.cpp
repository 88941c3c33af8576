/*
 * Answers questions about lettered drives from one shared table and turns lettered paths into
 * folders of this machine. The free functions check the letter, upper-case it and ask the table
 * that current_drives() returns. That table is built from the environment on first use and stays
 * until install_drives swaps it, both under one mutex. Callers hold it through a shared_ptr, so a
 * swap in the middle of a question leaves the old table alive until the answer is done.
 */
#include "platform/drives.hpp"

#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/mounts.hpp"

namespace qv::platform {
namespace {

// Maps 'A' to 0 and 'Z' to 25, with 'e' and 'E' both giving 4; the range check keeps the index
// inside the 26-entry arrays of DriveTable.
std::optional<std::size_t> letter_index(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  return static_cast<std::size_t>(letter - 'A');
}

char upper_letter(char letter) {
  return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first code point of valid UTF-8 text, or none when the text isn't valid UTF-8.
std::optional<char32_t> first_code_point(std::string_view s) {
  std::optional<char32_t> first;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // kMin, indexed by length, refuses overlong forms: the bytes C1 81 decode to 0x41, below the
    // 0x80 that two bytes must reach.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // The loop runs on after the first code point, because a bad byte later on still makes the
    // whole text invalid.
    if (!first) first = cp;
    i += len;
  }
  return first;
}

std::mutex g_mutex;
std::shared_ptr<const Drives> g_drives;

}  // namespace

std::optional<std::uint64_t> Drives::free_bytes(char letter) const {
  auto m = mount(letter);
  if (!m) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(m->root.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes, so 1000 blocks of 4096 give 4096000; both are
  // widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

void DriveTable::set(char letter, DriveMount m) {
  if (auto i = letter_index(letter)) mounts_[*i] = std::move(m);
}

void DriveTable::set_free(char letter, std::uint64_t bytes) {
  if (auto i = letter_index(letter)) free_[*i] = bytes;
}

void DriveTable::remove(char letter) {
  if (auto i = letter_index(letter)) {
    mounts_[*i].reset();
    // The override goes with the mount, so a drive set at this letter later doesn't inherit the
    // old number.
    free_[*i].reset();
  }
}

std::optional<DriveMount> DriveTable::mount(char letter) const {
  auto i = letter_index(letter);
  if (!i) return std::nullopt;
  return mounts_[*i];
}

std::optional<std::uint64_t> DriveTable::free_bytes(char letter) const {
  auto i = letter_index(letter);
  // The mount is checked before the override, so a number given to set_free for a letter without a
  // drive isn't reported.
  if (!i || !mounts_[*i]) return std::nullopt;
  if (free_[*i]) return free_[*i];
  return Drives::free_bytes(letter);
}

char32_t system_drive_letter() {
  const char* v = std::getenv("SYSTEMDRIVE");
  if (v == nullptr) return U'C';
  auto cp = first_code_point(v);
  if (!cp) return U'C';
  if (*cp >= U'a' && *cp <= U'z') return *cp - U'a' + U'A';
  return *cp;
}

std::shared_ptr<const Drives> current_drives() {
  std::lock_guard lock(g_mutex);
  if (!g_drives) {
    const char* setting = std::getenv("JIX_DRIVES");
    char32_t sys = system_drive_letter();
    // system_drive_letter can give a code point outside A to Z, such as a digit; the table needs a
    // letter, so C takes its place.
    char sys_letter = (sys >= U'A' && sys <= U'Z') ? static_cast<char>(sys) : 'C';
    g_drives = std::make_shared<SystemDrives>(SystemPaths{}, setting ? setting : "", sys_letter);
  }
  return g_drives;
}

std::shared_ptr<const Drives> install_drives(std::shared_ptr<const Drives> drives) {
  std::lock_guard lock(g_mutex);
  // The result is null when no table was built yet, and installing null makes the next
  // current_drives() build the machine's own table again.
  auto old = std::move(g_drives);
  g_drives = std::move(drives);
  return old;
}

DriveKind drive_kind(char letter) {
  if (!letter_index(letter)) return DriveKind::none;
  auto m = current_drives()->mount(upper_letter(letter));
  return m ? m->kind : DriveKind::none;
}

std::optional<std::string> volume_label(char letter) {
  if (!letter_index(letter)) return std::nullopt;
  auto m = current_drives()->mount(upper_letter(letter));
  if (!m) return std::nullopt;
  return m->label;
}

std::optional<std::uint64_t> free_bytes_available(char letter) {
  if (!letter_index(letter)) return std::nullopt;
  return current_drives()->free_bytes(upper_letter(letter));
}

DriveBus drive_bus(char letter) {
  if (!letter_index(letter)) return DriveBus::other;
  auto m = current_drives()->mount(upper_letter(letter));
  return m ? m->bus : DriveBus::other;
}

std::optional<std::string> native_path(std::string_view path) {
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) return std::nullopt;
  std::string out;
  std::string_view rest = path;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    auto m = current_drives()->mount(upper_letter(path[0]));
    if (!m) return std::nullopt;
    out = m->root;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    rest = path.substr(2);
    if (rest.empty()) return out;
    // One slash joins root and rest: "E:a" on "/media/stick" gets one added and gives
    // "/media/stick/a", while "C:\a" on "/" drops its own and gives "/a".
    if (!is_sep(rest.front()) && out != "/") out += '/';
    if (is_sep(rest.front()) && out == "/") rest.remove_prefix(1);
  }
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

bool path_exists(std::string_view path) {
  auto native = native_path(path);
  if (!native) return false;
  std::error_code ec;
  // With an error_code a failing query doesn't throw; it gives false, as for a missing file.
  return std::filesystem::exists(*native, ec);
}

}  // namespace qv::platform
