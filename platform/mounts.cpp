/*
 * Builds a table from drive letters to mounted folders out of text in /proc, /sys and /dev/disk.
 * The free functions each parse or filter one source, and `State::read` joins them in a fixed
 * order: folders mapped by the setting first, then the system letter, then the remaining local
 * mounts, which get whatever letters are left. `mount` and `read_table` both go through `read`
 * under one mutex, sharing a cached table and the letter memory that keeps a drive on its letter
 * between readings. Input that is absent or malformed drops the entry concerned or leaves a detail
 * empty, and no error is reported.
 */
#include "platform/mounts.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Undoes the kernel's octal escapes ("\040" for a space) in mountinfo fields.
std::string unescape_octal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands. For "\040" the
    // digits give (0 << 6) | (4 << 3) | 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) &&
        oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Undoes udev's "\x20" escapes in /dev/disk link names.
std::string unescape_hex(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hexval(s[i + 2]) >= 0 &&
        hexval(s[i + 3]) >= 0) {
      out += static_cast<char>((hexval(s[i + 2]) << 4) | hexval(s[i + 3]));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Runs of spaces count as one separator, so no field is ever empty. The fields are views into
// `line`, whose text must outlive them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Takes decimal digits only, with no sign or spaces. The limit of nine digits keeps the value at
// 999999999 or less, which fits a 32-bit unsigned without overflow. `out` is written only on
// success.
bool parse_uint(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 9) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

// Streams to the end instead of asking for the size first, because files in /proc report a size of
// 0. A file that can't be opened reads as empty, so callers see it as having no content.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the newline off the end, which sysfs values carry and which would otherwise break the
// comparisons with "1" and the number parsing.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

using DevNo = std::pair<unsigned, unsigned>;

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto f = split_spaces(line);
    // Six fields, any number of optional ones, the "-" separator and three more make a line, so
    // ten is the least. In "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" the separator is field 6,
    // counted from 0.
    if (f.size() < 10) continue;
    // The search starts after the six fixed fields, so a mount point named "-" isn't taken for the
    // separator. Type and source are then found relative to it, however many optional fields
    // precede it.
    auto sep = std::find(f.begin() + 6, f.end(), std::string_view("-"));
    if (sep == f.end() || f.end() - sep < 3) continue;
    MountEntry e;
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos || !parse_uint(f[2].substr(0, colon), e.major) ||
        !parse_uint(f[2].substr(colon + 1), e.minor)) {
      continue;
    }
    e.root = unescape_octal(f[3]);
    e.mount_point = unescape_octal(f[4]);
    e.fs_type = std::string(sep[1]);
    e.source = unescape_octal(sep[2]);
    out.push_back(std::move(e));
  }
  return out;
}

bool is_local_fs_type(std::string_view t) {
  static const std::set<std::string_view> kLocal = {
      "ext2", "ext3",  "ext4", "xfs",     "btrfs",   "vfat",   "msdos",  "exfat",    "ntfs",
      "ntfs3", "fuseblk", "f2fs", "jfs", "reiserfs", "hfs", "hfsplus", "nilfs2", "bcachefs"};
  return kLocal.contains(t);
}

LocalMounts select_local_mounts(const std::vector<MountEntry>& entries,
                                const std::function<bool(const std::string&)>& is_folder) {
  LocalMounts out;
  // The root needs a pass of its own: the second pass leaves out mounts of its device, and those
  // may be listed before it.
  for (const auto& e : entries) {
    if (e.mount_point == "/") out.root = e;
  }
  // `chosen` is sorted by device number, so `order` remembers the sequence in which devices first
  // appeared, and the result follows the mount table.
  std::vector<DevNo> order;
  std::map<DevNo, MountEntry> chosen;
  for (const auto& e : entries) {
    if (e.mount_point == "/") continue;
    // Major 0 is what Linux gives file systems without a block device of their own, so such an
    // entry has no disk to look up.
    if (!is_local_fs_type(e.fs_type) || !e.source.starts_with("/dev/") || e.major == 0) continue;
    DevNo dev{e.major, e.minor};
    if (out.root && out.root->major == e.major && out.root->minor == e.minor) continue;
    if (!is_folder(e.mount_point)) continue;
    auto it = chosen.find(dev);
    if (it == chosen.end()) {
      chosen.emplace(dev, e);
      order.push_back(dev);
    } else if (it->second.root != "/" && e.root == "/") {
      // Replaces the entry but not its place in `order`. With 8:17 mounted first from "/sub" at /a
      // and then from "/" at /b, the result holds /b at the position /a had.
      it->second = e;
    }
  }
  for (const auto& d : order) out.others.push_back(chosen.at(d));
  return out;
}

// Compares whole path segments by their beginning, so "usb1" counts but "myusb" doesn't. USB wins
// when both appear, as with a card reader on a USB port. An mmc device whose type isn't exactly
// "MMC", an empty type included, counts as SD.
DriveBus bus_from_sysfs_path(std::string_view device_path, std::string_view mmc_type) {
  bool usb = false;
  bool mmc = false;
  std::size_t i = 0;
  while (i < device_path.size()) {
    auto j = device_path.find('/', i);
    if (j == std::string_view::npos) j = device_path.size();
    auto seg = device_path.substr(i, j - i);
    if (seg.starts_with("usb")) usb = true;
    if (seg.starts_with("mmc")) mmc = true;
    i = j + 1;
  }
  if (usb) return DriveBus::usb;
  if (mmc) return mmc_type == "MMC" ? DriveBus::mmc : DriveBus::sd;
  return DriveBus::other;
}

std::map<std::pair<unsigned, unsigned>, std::string> read_disk_links(const std::string& folder,
                                                                     const std::string& class_block) {
  std::map<DevNo, std::string> out;
  std::error_code ec;
  // A folder that doesn't exist sets `ec` and gives an empty map. Each link has its own `lec`, so
  // that one entry which isn't a link is skipped without ending the loop.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(it->path(), lec);
    if (lec) continue;
    // Only the last part of the link's target is used: "../../sda1" leads to the file sda1/dev in
    // `class_block`, which holds text such as "8:1".
    auto dev = trim(read_small_file((fs::path(class_block) / target.filename() / "dev").string()));
    auto colon = dev.find(':');
    unsigned maj = 0;
    unsigned min = 0;
    if (colon == std::string::npos || !parse_uint(std::string_view(dev).substr(0, colon), maj) ||
        !parse_uint(std::string_view(dev).substr(colon + 1), min)) {
      continue;
    }
    // When several links lead to one device, the first one met is kept.
    out.emplace(DevNo{maj, min}, unescape_hex(it->path().filename().string()));
  }
  return out;
}

// Letters are remembered between calls. Keys a and b get D and E; a call with b alone frees D and
// leaves b on E; a later call with b and c gives E and D.
std::vector<char> LetterAssigner::assign(const std::vector<std::string>& keys,
                                         std::string_view taken) {
  std::set<std::string> wanted(keys.begin(), keys.end());
  // Forgets keys missing from this call and letters that are now in `taken`. This must come before
  // `used` is filled, or the freed letters would still count as occupied. A key whose letter was
  // taken gets a new one below.
  std::erase_if(letters_, [&](const auto& kv) {
    return !wanted.contains(kv.first) || taken.find(kv.second) != std::string_view::npos;
  });
  std::set<char> used;
  for (const auto& [k, l] : letters_) used.insert(l);
  std::vector<char> out;
  for (const auto& k : keys) {
    auto it = letters_.find(k);
    if (it != letters_.end()) {
      out.push_back(it->second);
      continue;
    }
    char got = 0;
    for (char l = 'D'; l <= 'Z'; ++l) {
      if (!used.contains(l) && taken.find(l) == std::string_view::npos) {
        got = l;
        break;
      }
    }
    if (got != 0) {
      letters_.emplace(k, got);
      used.insert(got);
    }
    // The 0 is pushed too, so that the result keeps one element for each key and callers can match
    // them by index.
    out.push_back(got);
  }
  return out;
}

// Entries look like "d:usb=/mnt/stick; E=/srv/data", which gives D as removable on USB and E as
// fixed. The first "=" splits an entry, so the folder may contain more of them, but never a ";".
// If a letter comes twice, the later valid entry wins.
std::map<char, DriveMount> parse_drive_setting(std::string_view text) {
  std::map<char, DriveMount> out;
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string entry = trim(std::string(text.substr(0, semi)));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 >= entry.size()) continue;
    std::string head = trim(entry.substr(0, eq));
    std::string folder = trim(entry.substr(eq + 1));
    if (head.empty() || folder.empty()) continue;
    char letter = head[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') continue;
    DriveMount m;
    m.root = folder;
    m.label = std::string();
    if (head.size() > 1) {
      if (head[1] != ':') continue;
      std::string bus = head.substr(2);
      if (bus == "usb") {
        m.bus = DriveBus::usb;
      } else if (bus == "sd") {
        m.bus = DriveBus::sd;
      } else if (bus == "mmc") {
        m.bus = DriveBus::mmc;
      } else if (bus != "fixed") {
        continue;
      }
    }
    m.kind = m.bus == DriveBus::other ? DriveKind::fixed : DriveKind::removable;
    out[letter] = std::move(m);
  }
  return out;
}

// The members are mutable because the const methods of `SystemDrives` refresh them. `paths`,
// `setting` and `system_letter` are set in the constructor and only read afterwards; the rest may
// be touched only with `mutex` held.
struct SystemDrives::State {
  SystemPaths paths;
  std::map<char, DriveMount> setting;
  char system_letter = 'C';
  mutable std::mutex mutex;
  mutable LetterAssigner letters;
  mutable std::map<char, DriveMount> cached;
  mutable std::chrono::steady_clock::time_point cached_at{};
  mutable bool have_cache = false;

  // The device's bus and whether the kernel calls its disk removable.
  std::pair<DriveBus, bool> device_bus(unsigned maj, unsigned min) const {
    std::error_code ec;
    auto link = paths.sys_dev_block + "/" + std::to_string(maj) + ":" + std::to_string(min);
    auto dev = fs::canonical(link, ec);
    if (ec) return {DriveBus::other, false};
    std::string mmc_type;
    // Climbs from the device towards the root to find the card's folder. Its name has a colon, as
    // in "mmc0:0001", which tells it from the host "mmc0" and the disk "mmcblk0".
    for (auto p = dev; p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
      auto name = p.filename().string();
      if (name.starts_with("mmc") && name.find(':') != std::string::npos) {
        mmc_type = trim(read_small_file((p / "type").string()));
        break;
      }
    }
    // The "removable" file belongs to the whole disk. For a partition such as .../sdb/sdb1 it is
    // therefore found one level up, in sdb.
    bool removable = trim(read_small_file((dev / "removable").string())) == "1" ||
                     trim(read_small_file((dev.parent_path() / "removable").string())) == "1";
    return {bus_from_sysfs_path(dev.string(), mmc_type), removable};
  }

  // Takes no lock itself; the caller must hold `mutex`, since `letters` changes here.
  std::map<char, DriveMount> read() const {
    std::map<char, DriveMount> table;
    auto labels = read_disk_links(paths.by_label, paths.sys_class_block);
    auto uuids = read_disk_links(paths.by_uuid, paths.sys_class_block);
    auto label_of = [&](unsigned maj, unsigned min) {
      auto it = labels.find(DevNo{maj, min});
      return it == labels.end() ? std::string() : it->second;
    };
    std::string taken;
    for (const auto& [letter, m] : setting) {
      // A mapped letter stays reserved while its folder is away, so that no mount takes it
      // meanwhile and then has to move when the folder comes back.
      taken += letter;
      std::error_code ec;
      if (!fs::is_directory(m.root, ec)) continue;
      DriveMount got = m;
      struct stat st {};
      // The label is that of the file system the folder lies on, even when the folder isn't its
      // mount point.
      if (::stat(m.root.c_str(), &st) == 0) got.label = label_of(major(st.st_dev), minor(st.st_dev));
      table[letter] = std::move(got);
    }
    auto entries = parse_mountinfo(read_small_file(paths.mountinfo));
    auto local = select_local_mounts(entries, [](const std::string& p) {
      std::error_code ec;
      return fs::is_directory(p, ec);
    });
    // The setting may map the system letter to another folder; "/" takes it only when no such
    // folder is present.
    if (!table.contains(system_letter)) {
      DriveMount root;
      root.root = "/";
      root.kind = DriveKind::fixed;
      root.label = std::string();
      if (local.root && local.root->major != 0) {
        root.label = label_of(local.root->major, local.root->minor);
        root.bus = device_bus(local.root->major, local.root->minor).first;
      }
      table[system_letter] = std::move(root);
    }
    taken += system_letter;
    // A mount that a mapped letter already names gets no second letter.
    std::set<std::string> mapped_roots;
    for (const auto& [letter, m] : table) {
      std::error_code ec;
      auto c = fs::canonical(m.root, ec);
      mapped_roots.insert(ec ? m.root : c.string());
    }
    // Both sides are compared in canonical form, so a mapped folder that is a symlink to a mount
    // point still matches. This has to happen before `keys` is built, whose indexes follow
    // `local.others`.
    std::erase_if(local.others, [&](const MountEntry& e) {
      std::error_code ec;
      auto c = fs::canonical(e.mount_point, ec);
      return mapped_roots.contains(ec ? e.mount_point : c.string());
    });
    // A UUID stays with the file system when the drive is plugged in again under another device
    // number, so the letter can follow it. The number is the fallback for a device without a UUID
    // link.
    std::vector<std::string> keys;
    for (const auto& e : local.others) {
      auto it = uuids.find(DevNo{e.major, e.minor});
      keys.push_back(it != uuids.end() ? "uuid:" + it->second
                                       : "dev:" + std::to_string(e.major) + ":" +
                                             std::to_string(e.minor));
    }
    auto assigned = letters.assign(keys, taken);
    for (std::size_t i = 0; i < local.others.size(); ++i) {
      // No letter was left for this mount, so it stays out of the table.
      if (assigned[i] == 0) continue;
      const auto& e = local.others[i];
      DriveMount m;
      m.root = e.mount_point;
      auto [bus, removable] = device_bus(e.major, e.minor);
      m.bus = bus;
      // The bus counts as well as the flag, because USB hard disks commonly report "removable" as
      // 0.
      m.kind = (removable || bus != DriveBus::other) ? DriveKind::removable : DriveKind::fixed;
      m.label = label_of(e.major, e.minor);
      table[assigned[i]] = std::move(m);
    }
    return table;
  }
};

// The setting is parsed once, here. Nothing is read from the machine until the first question.
SystemDrives::SystemDrives(SystemPaths paths, std::string drive_setting, char system_letter)
    : state_(std::make_unique<State>()) {
  state_->paths = std::move(paths);
  state_->setting = parse_drive_setting(drive_setting);
  state_->system_letter = system_letter;
}

// Defined here because `State` is incomplete in the header and unique_ptr needs the whole type to
// delete it.
SystemDrives::~SystemDrives() = default;

// Reads anew whatever the cache's age, and leaves the result as the cache for later `mount` calls.
std::map<char, DriveMount> SystemDrives::read_table() const {
  std::lock_guard lock(state_->mutex);
  state_->cached = state_->read();
  state_->cached_at = std::chrono::steady_clock::now();
  state_->have_cache = true;
  return state_->cached;
}

std::optional<DriveMount> SystemDrives::mount(char letter) const {
  std::lock_guard lock(state_->mutex);
  // One reading serves the questions of one moment (a listing asks 26 letters at once).
  auto now = std::chrono::steady_clock::now();
  // The clock is read with the lock held, so a caller that waited for another's reading finds it
  // fresh and uses it. The steady clock keeps changes to the system time from stretching or
  // cutting the half second.
  if (!state_->have_cache || now - state_->cached_at > std::chrono::milliseconds(500)) {
    state_->cached = state_->read();
    state_->cached_at = now;
    state_->have_cache = true;
  }
  // The letter is looked up exactly as given; mapped and assigned letters are stored in upper
  // case.
  auto it = state_->cached.find(letter);
  if (it == state_->cached.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::platform
