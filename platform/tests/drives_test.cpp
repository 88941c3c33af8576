/*
 * Checks how mounted file systems become lettered drives, and how lettered paths become native
 * ones. The first tests feed fixed strings to the parser, the mount filter, the bus detection, the
 * letter assigner and the settings parser. The SystemDrives tests then mostly build a small
 * machine from files in a temporary folder, rewrite its mountinfo between reads and look at the
 * resulting table. Letters are remembered inside the assigner or SystemDrives object, so the order
 * of calls within a test matters. The last test swaps the installed drive table and has to put the
 * old one back.
 */
#include "platform/drives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/mounts.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and it holds the real name only after the call.
    std::string t = (fs::temp_directory_path() / "qv-drives-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    path_ = t;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would own the same folder, and the first of the two to go would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // `name` must be relative: joining an absolute path would replace path_ and leave the temporary
  // folder.
  [[nodiscard]] std::string sub(const std::string& name) const {
    auto p = path_ / name;
    fs::create_directories(p);
    return p.string();
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Truncates a file that is already there, which lets FixtureMachine::mounts() replace the whole
// mountinfo between two reads.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The lines differ in the number of optional fields before the lone "-": two on the stick's line,
// none on the others, so the type and source can't be found by a fixed column. The garbage line is
// dropped without ending the parse, which is why e[2] is the /data line.
TEST(MountTable, ParsesMountinfoLines) {
  const std::string text =
      "22 1 0:21 / / rw,relatime - overlay overlay rw,lowerdir=/l\n"
      "36 22 8:17 / /media/u/MY\\040STICK rw,nosuid shared:7 master:1 - vfat /dev/sdb1 rw,uid=1000\n"
      "garbage line\n"
      "37 22 8:2 /var/data /data rw - ext4 /dev/sda2 rw\n";
  auto e = parse_mountinfo(text);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].mount_point, "/");
  EXPECT_EQ(e[0].fs_type, "overlay");
  EXPECT_EQ(e[1].major, 8u);
  EXPECT_EQ(e[1].minor, 17u);
  EXPECT_EQ(e[1].mount_point, "/media/u/MY STICK");
  EXPECT_EQ(e[1].fs_type, "vfat");
  EXPECT_EQ(e[1].source, "/dev/sdb1");
  EXPECT_EQ(e[2].root, "/var/data");
}

TEST(MountTable, KeepsLocalBlockDevicesOnce) {
  const std::string text =
      "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "2 1 0:5 / /proc rw - proc proc rw\n"
      "3 1 0:6 / /tmp rw - tmpfs tmpfs rw\n"
      "4 1 0:7 / /net rw - nfs4 srv:/x rw\n"
      "5 1 8:2 /home /home rw - ext4 /dev/sda2 rw\n"               // the root's own device
      "6 1 8:17 /sub /bind rw - vfat /dev/sdb1 rw\n"               // a bind mount of part of it
      "7 1 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"           // the whole file system
      "8 1 8:33 / /etc/hosts rw - ext4 /dev/sdc1 rw\n"             // a file, not a folder
      "9 1 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
      "10 1 8:49 / /media/ntfs rw - fuseblk /dev/sdd1 rw\n"
      "11 1 0:40 / /media/zram rw - ext4 /dev/zram0 rw\n";       // no block major
  // The predicate stands in for the folder check, so no path has to exist on the test host. Device
  // 8:17 appears twice, and the mount of its root "/" wins over the earlier /bind. The expected
  // order is that of the text.
  auto local = select_local_mounts(parse_mountinfo(text),
                                   [](const std::string& p) { return p != "/etc/hosts"; });
  ASSERT_TRUE(local.root);
  EXPECT_EQ(local.root->source, "/dev/sda2");
  std::vector<std::string> points;
  for (const auto& e : local.others) points.push_back(e.mount_point);
  EXPECT_THAT(points, ::testing::ElementsAre("/media/stick", "/media/ntfs"));
}

// SD cards and MMC chips both sit below mmc_host, so the path alone can't tell them apart; the
// separate type text decides.
TEST(MountTable, BusFromTheSysfsPath) {
  struct Case {
    const char* path;
    const char* mmc_type;
    DriveBus bus;
  };
  for (auto [path, type, bus] :
       {Case{"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "", DriveBus::usb},
        Case{"/sys/devices/platform/soc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1", "SD", DriveBus::sd},
        Case{"/sys/devices/platform/soc/mmc_host/mmc1/mmc1:0001/block/mmcblk1", "MMC", DriveBus::mmc},
        Case{"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2", "", DriveBus::other},
        Case{"/sys/devices/pci0000:00/0000:00:1d.0/0000:03:00.0/nvme/nvme0/nvme0n1/nvme0n1p1", "", DriveBus::other},
        Case{"", "", DriveBus::other}}) {
    EXPECT_EQ(bus_from_sysfs_path(path, type), bus) << path;
  }
}

// One assigner serves all the calls, since each result depends on the letters held after the one
// before. Answers come in the order of the keys: {"card", "disk"} gives E, then D.
TEST(MountTable, LettersStayPutWhileMounted) {
  LetterAssigner a;
  EXPECT_EQ(a.assign({"stick", "card"}, "C"), (std::vector<char>{'D', 'E'}));
  // The stick goes; the card keeps E; a new disk takes the free D.
  EXPECT_EQ(a.assign({"card", "disk"}, "C"), (std::vector<char>{'E', 'D'}));
  // The stick comes back: the lowest free letter.
  EXPECT_EQ(a.assign({"stick", "card", "disk"}, "C"), (std::vector<char>{'F', 'E', 'D'}));
  // A letter taken by a fixed mapping is never handed out, and moves a key that had it.
  EXPECT_EQ(a.assign({"stick", "card", "disk"}, "CD"), (std::vector<char>{'F', 'E', 'G'}));
  // None of the earlier keys is in this list, so their letters are free again. With C reserved, D
  // to Z leaves 23 letters: index 22 gets Z, and later keys get 0 while keeping their place in the
  // result.
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("k" + std::to_string(i));
  auto got = a.assign(many, "C");
  EXPECT_EQ(got[22], 'Z');
  EXPECT_EQ(got[23], 0);  // no letter left
}

TEST(MountTable, DriveSetting) {
  // Four of the seven entries survive: "bad" has no "=", "floppy" is no known word and "1" is no
  // letter. Blanks around an entry are trimmed and a small letter is raised, so " e:usb" becomes
  // E.
  auto m = parse_drive_setting(" e:usb=/media/stick ; S=/srv/jix;bad;Q:floppy=/x;1=/y;T:sd=/t;M:fixed=/m");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m['E'].root, "/media/stick");
  EXPECT_EQ(m['E'].bus, DriveBus::usb);
  EXPECT_EQ(m['E'].kind, DriveKind::removable);
  EXPECT_EQ(m['S'].bus, DriveBus::other);
  EXPECT_EQ(m['S'].kind, DriveKind::fixed);
  EXPECT_EQ(m['T'].bus, DriveBus::sd);
  EXPECT_EQ(m['M'].kind, DriveKind::fixed);
}

// A machine in fixture files: mountinfo, /sys/dev/block, /sys/class/block and /dev/disk.
struct FixtureMachine {
  TempDir dir;
  SystemPaths paths;
  std::string stick;
  std::string card;
  std::string disk;

  FixtureMachine() {
    paths.mountinfo = (dir.path() / "mountinfo").string();
    paths.sys_dev_block = dir.sub("sys/dev/block");
    paths.sys_class_block = dir.sub("sys/class/block");
    paths.by_label = dir.sub("dev/disk/by-label");
    paths.by_uuid = dir.sub("dev/disk/by-uuid");
    stick = dir.sub("media/MY STICK");
    card = dir.sub("media/card");
    disk = dir.sub("media/disk");
    // The device numbers have to match those mounts() writes, as they tie a mountinfo line to its
    // sysfs folder.
    device("8:17", "sdb1", "devices/pci0000:00/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1", "1");
    device("179:1", "mmcblk0p1", "devices/platform/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1", "0");
    write(dir.path() / "devices/platform/mmc_host/mmc0/mmc0:aaaa/type", "SD\n");
    device("8:33", "sdc1", "devices/pci0000:00/ata2/host1/block/sdc/sdc1", "0");
    // The label is in the link's name, with its space written as \x20. The target doesn't exist in
    // the fixture, so only its last part, sdb1, can lead to the device. The card gets no such
    // link, hence its empty label later.
    link("dev/disk/by-label/MY\\x20STICK", "../../sdb1");
    link("dev/disk/by-uuid/1234-ABCD", "../../sdb1");
    link("dev/disk/by-uuid/CARD-0001", "../../mmcblk0p1");
  }
  void device(const std::string& devno, const std::string& name, const std::string& folder,
              const std::string& removable) {
    auto full = dir.path() / folder;
    fs::create_directories(full);
    // The removable flag belongs to the whole disk, so it goes one folder above the partition:
    // block/sdb/removable for sdb/sdb1.
    write(full.parent_path() / "removable", removable + "\n");
    fs::create_directory_symlink(full, fs::path(paths.sys_dev_block) / devno);
    write(fs::path(paths.sys_class_block) / name / "dev", devno + "\n");
  }
  void link(const std::string& at, const std::string& to) { fs::create_symlink(to, dir.path() / at); }
  void mounts(bool with_stick, bool with_card, bool with_disk) {
    std::string t = "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n";
    // Spaces separate the fields of mountinfo, so an unescaped "MY STICK" would split the mount
    // point and shift what follows.
    auto esc = [](std::string p) {
      std::string out;
      for (char c : p) out += c == ' ' ? std::string("\\040") : std::string(1, c);
      return out;
    };
    if (with_stick) t += "2 1 8:17 / " + esc(stick) + " rw - vfat /dev/sdb1 rw\n";
    if (with_card) t += "3 1 179:1 / " + esc(card) + " rw - exfat /dev/mmcblk0p1 rw\n";
    if (with_disk) t += "4 1 8:33 / " + esc(disk) + " rw - ext4 /dev/sdc1 rw\n";
    write(paths.mountinfo, t);
  }
};

TEST(SystemDrivesTable, ReadsTheFixtureMachine) {
  FixtureMachine m;
  auto mapped = m.dir.sub("mapped");
  m.mounts(true, true, false);
  SystemDrives drives(m.paths, "S:usb=" + mapped + ";T=" + m.dir.path().string() + "/missing", 'C');
  auto t = drives.read_table();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t['C'].root, "/");
  EXPECT_EQ(t['C'].kind, DriveKind::fixed);
  EXPECT_EQ(t['D'].root, m.stick);
  EXPECT_EQ(t['D'].label, "MY STICK");
  EXPECT_EQ(t['D'].bus, DriveBus::usb);
  EXPECT_EQ(t['D'].kind, DriveKind::removable);
  EXPECT_EQ(t['E'].root, m.card);
  EXPECT_EQ(t['E'].bus, DriveBus::sd);
  EXPECT_EQ(t['E'].label, "");
  EXPECT_EQ(t['S'].root, mapped);
  EXPECT_EQ(t['S'].bus, DriveBus::usb);
  EXPECT_FALSE(t.contains('T'));  // a mapped folder that isn't there is no drive

  // The stick goes and a disk comes: the card stays E, the disk takes D.
  m.mounts(false, true, true);
  // The same object is read again on purpose. The card is now listed before the disk and D is
  // free, yet it stays on E because its letter was remembered.
  t = drives.read_table();
  EXPECT_EQ(t['E'].root, m.card);
  EXPECT_EQ(t['D'].root, m.disk);
  EXPECT_EQ(t['D'].bus, DriveBus::other);
  EXPECT_EQ(t['D'].kind, DriveKind::fixed);
  // The stick comes back on the next free letter; nobody else moves.
  m.mounts(true, true, true);
  t = drives.read_table();
  EXPECT_EQ(t['D'].root, m.disk);
  EXPECT_EQ(t['E'].root, m.card);
  EXPECT_EQ(t['F'].root, m.stick);
}

TEST(SystemDrivesTable, AMappedMountGetsNoSecondLetter) {
  FixtureMachine m;
  m.mounts(true, true, false);
  // The card's own mount point is mapped to X, so it is left out of the automatic letters: C, D
  // and X make the three drives.
  SystemDrives drives(m.paths, "X:sd=" + m.card, 'C');
  auto t = drives.read_table();
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t['X'].root, m.card);
  EXPECT_EQ(t['D'].root, m.stick);
  EXPECT_FALSE(t.contains('E'));
}

TEST(SystemDrivesTable, AMappedLetterIsKeptFreeWhileItsFolderIsAway) {
  FixtureMachine m;
  m.mounts(true, true, false);
  const std::string mapped = (m.dir.path() / "later").string();
  SystemDrives drives(m.paths, "D:usb=" + mapped, 'C');
  auto t = drives.read_table();
  EXPECT_FALSE(t.contains('D'));  // D:\ never names the stick while the folder is away
  EXPECT_EQ(t['E'].root, m.stick);
  EXPECT_EQ(t['F'].root, m.card);
  // The folder appears between two reads of one object, so its presence has to be tested on each
  // read and not just when the setting is parsed.
  fs::create_directories(mapped);
  t = drives.read_table();
  EXPECT_EQ(t['D'].root, mapped);
  EXPECT_EQ(t['E'].root, m.stick);
  EXPECT_EQ(t['F'].root, m.card);
}

TEST(SystemDrivesTable, TheMachineItselfHasItsSystemDrive) {
  SystemDrives drives({}, "", 'C');
  auto c = drives.mount('C');
  ASSERT_TRUE(c);
  EXPECT_EQ(c->root, "/");
  EXPECT_TRUE(drives.free_bytes('C'));
}

TEST(NativePath, TranslatesLetteredPaths) {
  auto table = std::make_shared<DriveTable>();
  table->set('C', DriveMount{"/", DriveKind::fixed, "", DriveBus::other});
  table->set('E', DriveMount{"/media/stick/", DriveKind::removable, "S", DriveBus::usb});
  // The table is shared by the free functions below, so the old one is restored at the end. The
  // checks in between are EXPECT, not ASSERT, because an early return would leave this table
  // installed for later tests.
  auto old = install_drives(table);
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The root of E ends in a slash, which must not be doubled: "E:" drops it, "E:\" keeps it.
  // "E:x.db" counts from the drive's root. An unknown letter or a server path gives no result,
  // while a path without a letter only has its backslashes turned.
  for (const auto& [in, out] :
       {Case{"E:\\JIX\\jix.db", "/media/stick/JIX/jix.db"}, Case{"e:/JIX/jix.db", "/media/stick/JIX/jix.db"},
        Case{"E:", "/media/stick"}, Case{"E:\\", "/media/stick/"}, Case{"E:x.db", "/media/stick/x.db"},
        Case{"C:\\home\\u\\jix.db", "/home/u/jix.db"}, Case{"C:\\", "/"}, Case{"Q:\\x", std::nullopt},
        Case{"\\\\server\\share\\x", std::nullopt}, Case{"//server/share", std::nullopt},
        Case{"/home/u/jix.db", "/home/u/jix.db"}, Case{"data\\jix.db", "data/jix.db"}}) {
    EXPECT_EQ(native_path(in), out) << in;
  }
  EXPECT_EQ(drive_kind('e'), DriveKind::removable);
  EXPECT_EQ(drive_kind('Q'), DriveKind::none);
  EXPECT_EQ(drive_kind('1'), DriveKind::none);
  EXPECT_EQ(volume_label('E'), "S");
  EXPECT_EQ(drive_bus('E'), DriveBus::usb);
  EXPECT_TRUE(path_exists("C:\\"));
  EXPECT_FALSE(path_exists("Q:\\"));
  install_drives(old);
}

}  // namespace
}  // namespace qv::platform
