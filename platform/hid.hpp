// HID devices through Linux hidraw: the list of hidraw nodes with their bus, vendor and product
// ids and the USB interface facts of their parent, and an opened node that gets and sets feature
// reports. Nothing here knows what a device is for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/socket.hpp"

namespace qv::platform {

struct HidDeviceInfo {
  std::string node;  // the device node, as "/dev/hidraw3" under the given device root
  std::uint32_t bus = 0;
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  // bInterfaceNumber of the USB interface the device hangs from; none without a USB parent.
  std::optional<unsigned> interface_number;
  // bNumInterfaces of that interface's USB device; none when it can't be read.
  std::optional<unsigned> interface_count;
};

// Where the system's trees are; tests point them at a fake tree.
struct HidRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

// Every `class/hidraw/hidrawN` under the sysfs root whose device's uevent names its ids in an
// HID_ID line ("bus:vendor:product" in hexadecimal, any case), sorted by node. An unreadable
// tree gives an empty list.
std::vector<HidDeviceInfo> list_hid_devices(const HidRoots& roots = {});

// One opened hidraw node (O_RDWR | O_CLOEXEC), closed when dropped.
class HidDevice {
 public:
  static IoResult<HidDevice> open(const std::string& node);

  // HIDIOCGFEATURE: `report[0]` names the report number; the report comes back in `report`.
  IoResult<void> get_feature(std::span<std::uint8_t> report) const;
  // HIDIOCSFEATURE: `report[0]` is the report number, the data follows.
  IoResult<void> set_feature(std::span<const std::uint8_t> report) const;

 private:
  explicit HidDevice(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qv::platform
