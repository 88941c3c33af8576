/*
 * Finds hidraw devices by walking sysfs and exchanges feature reports with an opened one.
 * list_hid_devices follows each class entry to its device folder, takes the ids from the uevent
 * text there and the USB interface facts from the folders above, and skips an entry whose ids
 * can't be read. The node path it gives is what HidDevice::open takes; the opened object owns the
 * descriptor and passes the caller's buffer to the kernel by ioctl.
 */
#include "platform/hid.hpp"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_hid_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim_hid_text(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text as a number in `base` (std::from_chars takes either case of the hex digits).
std::optional<std::uint32_t> parse_number(std::string_view text, int base) {
  // sysfs values end in a newline, which from_chars would leave unread, so that the end check
  // below would refuse the number.
  text = trim_hid_text(text);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> number_file(const fs::path& path, int base) {
  auto text = read_hid_file(path);
  if (!text) return std::nullopt;
  return parse_number(*text, base);
}

// "HID_ID=0003:00001050:00000407" in the device's uevent.
bool read_hid_id(const fs::path& uevent, HidDeviceInfo& info) {
  auto text = read_hid_file(uevent);
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "HID_ID=";
    if (!line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    const auto a = rest.find(':');
    // Without a first colon b takes npos from a, so one check covers either colon missing. In
    // "0003:00001050:00000407" a is 4 and b is 13.
    const auto b = a == std::string_view::npos ? a : rest.find(':', a + 1);
    if (b == std::string_view::npos) return false;
    auto bus = parse_number(rest.substr(0, a), 16);
    auto vendor = parse_number(rest.substr(a + 1, b - a - 1), 16);
    auto product = parse_number(rest.substr(b + 1), 16);
    if (!bus || !vendor || !product) return false;
    // Filled in only once the three parts have parsed, so a refused line leaves `info` as it was.
    info.bus = *bus;
    info.vendor = *vendor;
    info.product = *product;
    return true;
  }
  return false;
}

}  // namespace

std::vector<HidDeviceInfo> list_hid_devices(const HidRoots& roots) {
  std::vector<HidDeviceInfo> out;
  std::error_code ec;
  // On failure the iterator given `ec` equals the end iterator instead of throwing, so a missing
  // tree runs no rounds.
  for (const auto& entry : fs::directory_iterator(roots.sysfs / "class" / "hidraw", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("hidraw")) continue;
    std::error_code resolve_ec;
    // The entry is reached through symbolic links; resolving them lets parent_path climb the real
    // device tree rather than lead back to the class entry.
    const fs::path device = fs::canonical(entry.path() / "device", resolve_ec);
    if (resolve_ec) continue;
    HidDeviceInfo info;
    if (!read_hid_id(device / "uevent", info)) continue;
    info.node = (roots.dev / name).string();
    // A USB HID device hangs from its USB interface, which hangs from the USB device.
    const fs::path interface = device.parent_path();
    // The interface number is hexadecimal text and the interface count decimal, hence the two
    // bases.
    info.interface_number = number_file(interface / "bInterfaceNumber", 16);
    if (info.interface_number) info.interface_count = number_file(interface.parent_path() / "bNumInterfaces", 10);
    out.push_back(std::move(info));
  }
  // Directory order is unspecified. The comparison is by text, so "hidraw10" comes before
  // "hidraw2".
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.node < y.node; });
  return out;
}

IoResult<HidDevice> HidDevice::open(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return HidDevice(UniqueFd(fd));
}

IoResult<void> HidDevice::get_feature(std::span<std::uint8_t> report) const {
  // The request number is built from the buffer's size, which is how the kernel learns the length.
  if (::ioctl(fd_.get(), HIDIOCGFEATURE(report.size()), report.data()) < 0) return std::unexpected(last_error());
  return {};
}

IoResult<void> HidDevice::set_feature(std::span<const std::uint8_t> report) const {
  // The kernel only reads the buffer for a set.
  if (::ioctl(fd_.get(), HIDIOCSFEATURE(report.size()), const_cast<std::uint8_t*>(report.data())) < 0) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace qv::platform
