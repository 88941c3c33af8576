/*
 * Tests the listing of hidraw devices and the opening of a security key without hardware. Each
 * test builds a temporary folder tree shaped like sysfs and /dev, adds nodes to it, and passes its
 * roots to the code under test in place of the real ones. The device nodes are empty regular
 * files, so they can be opened, but device requests on them fail, which the last test relies on.
 */
#include "jix-worker/src/yubikey/hidraw_key.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace jix {
namespace {

namespace fs = std::filesystem;
using qv::platform::HidRoots;

// A fake sysfs tree (and device folder) of hidraw nodes.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string t = (fs::temp_directory_path() / "jix-hid-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so root_ can only be set from t
    // afterwards.
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    root_ = t;
    // Both folders exist before any node is added, so the "nothing" case scans an empty tree
    // rather than a missing one.
    fs::create_directories(root_ / "sys/class/hidraw");
    fs::create_directories(root_ / "dev");
  }
  ~FakeSysfs() {
    // The error_code form reports failure without throwing; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A copy would share root_, and the first of the two to be destroyed would delete the tree under
  // the other.
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // hidrawN on USB device `usb` (with `interfaces` interfaces), interface `number`.
  void usb(int n, const std::string& usb, int interfaces, int number, const std::string& hid_id) {
    // Calls with the same `usb` share this folder and so describe interfaces of one device; a
    // different name makes a second device.
    const fs::path device = root_ / "sys/devices/pci0000:00/usb1" / usb;
    fs::create_directories(device);
    write(device / "bNumInterfaces", " " + std::to_string(interfaces) + "\n");
    char name[8];
    // The file holds two hexadecimal digits (10 would be "0a"), while the folder name below uses
    // the decimal number.
    std::snprintf(name, sizeof name, "%02x", number);
    const fs::path interface = device / (usb + ":1." + std::to_string(number));
    fs::create_directories(interface);
    write(interface / "bInterfaceNumber", std::string(name) + "\n");
    node(n, interface / ("hid." + std::to_string(n)), hid_id);
  }
  // hidrawN of a device that hangs from no USB interface.
  void virtual_device(int n, const std::string& hid_id) {
    // No folder above this one holds bInterfaceNumber or bNumInterfaces, so the listing reports no
    // interface number for it.
    node(n, root_ / "sys/devices/virtual/misc/uhid" / ("hid." + std::to_string(n)), hid_id);
  }
  [[nodiscard]] HidRoots roots() const { return {root_ / "sys", root_ / "dev"}; }
  [[nodiscard]] std::string dev(int n) const { return (root_ / "dev" / ("hidraw" + std::to_string(n))).string(); }

 private:
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  void node(int n, const fs::path& hid, const std::string& hid_id) {
    fs::create_directories(hid);
    // HID_ID is bus, vendor and product in hexadecimal: "0005:00001050:00000407" is bus 5, vendor
    // 0x1050, product 0x407.
    write(hid / "uevent", "DRIVER=hid-generic\nHID_ID=" + hid_id + "\nHID_NAME=Test\n");
    const fs::path cls = root_ / "sys/class/hidraw" / ("hidraw" + std::to_string(n));
    fs::create_directories(cls);
    // The link leads from the class entry to the HID folder, whose parents are the interface and
    // then the USB device, where usb() wrote their facts.
    fs::create_directory_symlink(hid, cls / "device");
    write(dev(n), "");
  }
  fs::path root_;
};

constexpr const char* kKeyId = "0003:00001050:00000407";

TEST(HidList, ReadsIdsAndInterfaceFacts) {
  FakeSysfs t;
  t.usb(0, "1-1", 2, 0, kKeyId);
  t.usb(1, "1-1", 2, 1, "0003:0000ABCD:000000EF");
  t.virtual_device(2, "0005:00001050:00000407");
  auto list = qv::platform::list_hid_devices(t.roots());
  ASSERT_EQ(list.size(), 3u);
  // The checks go by index, so they also require the nodes in the order of their numbers.
  EXPECT_EQ(list[0].node, t.dev(0));
  EXPECT_EQ(list[0].vendor, 0x1050u);
  EXPECT_EQ(list[0].interface_number, 0u);
  EXPECT_EQ(list[0].interface_count, 2u);
  EXPECT_EQ(list[1].vendor, 0xABCDu);
  EXPECT_EQ(list[1].product, 0xEFu);
  EXPECT_EQ(list[1].interface_number, 1u);
  EXPECT_EQ(list[2].bus, 5u);
  EXPECT_FALSE(list[2].interface_number);
  EXPECT_TRUE(qv::platform::list_hid_devices(HidRoots{"/nonexistent/sys", "/nonexistent/dev"}).empty());
}

TEST(HidKeyScan, FindsTheOneKeyByVendorAndFirstInterface) {
  struct Case {
    const char* what;
    std::function<void(FakeSysfs&)> make;
    // An int rather than the error's own type, so that -1 can stand for success.
    int kind;  // -1: opened
  };
  // One key may show several nodes, so only the first interface counts: nodes 00 and 01 of one
  // device are one key, while interface 00 on two devices is two. Interface 02 of three alone
  // gives no key. A device with a single interface is accepted whatever its number, and so is one
  // without USB facts. The bad id has a letter O in place of the last zero.
  const Case cases[] = {
      {"nothing", [](FakeSysfs&) {}, KeyError::NoKey},
      {"one key, interfaces 00 and 01",
       [](FakeSysfs& t) {
         t.usb(0, "1-1", 2, 0, kKeyId);
         t.usb(1, "1-1", 2, 1, kKeyId);
       },
       -1},
      {"two keys",
       [](FakeSysfs& t) {
         t.usb(0, "1-1", 2, 0, kKeyId);
         t.usb(1, "1-2", 2, 0, kKeyId);
       },
       KeyError::SeveralKeys},
      {"another vendor", [](FakeSysfs& t) { t.usb(0, "1-1", 1, 0, "0003:0000046D:0000C52B"); }, KeyError::NoKey},
      {"only a later interface", [](FakeSysfs& t) { t.usb(3, "1-1", 3, 2, kKeyId); }, KeyError::NoKey},
      {"single-interface device, interface 01", [](FakeSysfs& t) { t.usb(0, "1-1", 1, 1, kKeyId); }, -1},
      {"upper-case hexadecimal", [](FakeSysfs& t) { t.usb(0, "1-1", 3, 0, "0003:00001050:0000040A"); }, -1},
      {"an id that isn't hexadecimal", [](FakeSysfs& t) { t.usb(0, "1-1", 1, 0, "0003:0000105O:00000407"); },
       KeyError::NoKey},
      {"no USB parent", [](FakeSysfs& t) { t.virtual_device(4, kKeyId); }, -1},
  };
  for (const Case& c : cases) {
    FakeSysfs t;
    c.make(t);
    auto key = open_security_key(t.roots());
    if (c.kind == -1) {
      EXPECT_TRUE(key) << c.what << ": " << (key ? "" : key.error().text);
    } else {
      ASSERT_FALSE(key) << c.what;
      EXPECT_EQ(key.error().kind, c.kind) << c.what;
    }
  }
}

TEST(HidKeyScan, ANodeThatWontOpenGivesTheSystemsText) {
  FakeSysfs t;
  t.usb(0, "1-1", 1, 0, "0003:00001050:00000407");
  // The sysfs entry stays, so the scan still finds the key and only the opening fails. That must
  // be told apart from no key at all, hence the kind Other.
  std::filesystem::remove(t.dev(0));
  auto key = open_security_key(t.roots());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), (KeyError{KeyError::Other, "the key couldn't be opened (No such file or directory)"}));
}

TEST(HidKeyScan, AnOpenedNodeThatIsntHidrawFailsReadsAndWritesWithTheirTexts) {
  FakeSysfs t;
  t.usb(0, "1-1", 1, 0, "0003:00001050:00000407");
  auto key = open_security_key(t.roots());
  ASSERT_TRUE(key);
  // Opening a regular file succeeds, so the failure first shows here, when the device request is
  // turned down with ENOTTY.
  auto r = (*key)->read_report();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "reading from the key failed (Inappropriate ioctl for device)");
  auto w = (*key)->write_report(KeyReport{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "writing to the key failed (Inappropriate ioctl for device)");
}

}  // namespace
}  // namespace jix
