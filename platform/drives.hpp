// Drive letters on Linux. The worker names places the way its users know them from other
// machines: a letter, a colon and a path ("E:\JIX\jix.db"). This layer keeps a table of the
// letters A to Z, each the root folder of one mounted file system, and answers the few
// questions the worker asks of a drive: its kind, its label, its free space and its bus.
// Paths keep their lettered form everywhere else and are turned into folders of this machine
// only here, at the file-system boundary (`native_path`).
//
// Where the letters come from:
//  - The environment setting JIX_DRIVES maps letters to folders, for tests and for fixed
//    letters: entries separated by ";", each "L=folder" or "L:bus=folder" with bus one of
//    "usb", "sd", "mmc", "fixed", for example
//        JIX_DRIVES="E:usb=/media/stick;S=/srv/jix"
//    A mapped folder is a fixed drive (or removable with a removable bus) whose label and
//    free space are those of the file system it lies on; while the folder doesn't exist the
//    letter has no drive (as if the stick were pulled) and no mount gets it. Mapping the
//    system letter replaces the root file system; a mount point that a letter maps gets no
//    second letter.
//  - Every other letter comes from the mount table: the root file system is the system drive
//    (the letter of SYSTEMDRIVE, else C), also when the root is an overlay; every other local
//    block-device file system (no network, pseudo or memory file systems; a file system
//    mounted at several places counts once) gets the lowest free letter from D on, kept for as
//    long as it stays mounted, keyed by its UUID (or its device), so that a stick coming or
//    going never moves another stick to a different letter.
//  - A POSIX path such as "/home/u/jix.db" has no letter: to the worker it names a file on
//    whichever drive holds it. A fixed place is written with its letter, "C:\home\u\jix.db".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

enum class DriveKind { none, removable, fixed };
enum class DriveBus { other, usb, sd, mmc };

// One letter's drive as the table holds it.
struct DriveMount {
  std::string root;                  // the folder of this machine that the letter's "\" names
  DriveKind kind = DriveKind::fixed;
  std::optional<std::string> label;  // none: the volume information can't be read
  DriveBus bus = DriveBus::other;
};

// The letter table. Production reads the mount table; tests install a table of their own.
class Drives {
 public:
  Drives() = default;
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;
  virtual ~Drives() = default;

  // The drive at an upper-case letter A..Z, or none.
  [[nodiscard]] virtual std::optional<DriveMount> mount(char letter) const = 0;
  // Free bytes available to this process on the letter's drive; none when it can't be asked.
  // The default asks statvfs on the root folder.
  [[nodiscard]] virtual std::optional<std::uint64_t> free_bytes(char letter) const;
};

// A fixed table, letter by letter; what tests and JIX_DRIVES build on.
class DriveTable final : public Drives {
 public:
  void set(char letter, DriveMount mount);
  void set_free(char letter, std::uint64_t bytes);  // overrides statvfs for that letter
  void remove(char letter);
  [[nodiscard]] std::optional<DriveMount> mount(char letter) const override;
  [[nodiscard]] std::optional<std::uint64_t> free_bytes(char letter) const override;

 private:
  std::array<std::optional<DriveMount>, 26> mounts_{};
  std::array<std::optional<std::uint64_t>, 26> free_{};
};

// The table in use: the machine's own (JIX_DRIVES and the mount table) until a test installs
// another with `install_drives`, which gives back the previous one.
std::shared_ptr<const Drives> current_drives();
std::shared_ptr<const Drives> install_drives(std::shared_ptr<const Drives> drives);

// The system drive's letter: the first character of SYSTEMDRIVE (an ASCII letter upper-cased),
// or 'C' when the variable is missing, empty or not valid UTF-8. A first character that is
// not ASCII is given as it is (it then names no drive of the table).
char32_t system_drive_letter();

// The questions the worker asks of a letter (upper or lower case; anything else has no drive).
DriveKind drive_kind(char letter);
std::optional<std::string> volume_label(char letter);
std::optional<std::uint64_t> free_bytes_available(char letter);
DriveBus drive_bus(char letter);

// The folder of this machine for a lettered path: "E:\JIX\jix.db" or "e:/JIX/jix.db" becomes
// the root of E followed by "/JIX/jix.db"; none when the letter has no drive, and for network
// paths ("\\server\share"), which this machine doesn't reach. Any other path (relative, or a
// POSIX path) stands as it is, with nothing translated.
std::optional<std::string> native_path(std::string_view path);

// Whether a file or folder exists at a lettered (or plain) path.
bool path_exists(std::string_view path);

}  // namespace qv::platform
