/*
 * Filters the listed HID devices down to security keys, insists on exactly one, opens it and hands
 * it out as a KeyDevice. Reports cross the device as 9 bytes, the report number first, while
 * callers see only the 8 data bytes, so both directions copy with an offset of one.
 */
#include "jix-worker/src/yubikey/hidraw_key.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "jix-worker/src/crypto/crypto.hpp"

namespace jix {
namespace {

using qv::platform::HidDevice;
using qv::platform::HidDeviceInfo;

// Report number 0, then the 8 data bytes.
using RawReport = std::array<std::uint8_t, 9>;

class HidrawKey final : public KeyDevice {
 public:
  explicit HidrawKey(HidDevice device) : device_(std::move(device)) {}

  KeyResult<KeyReport> read_report() override {
    RawReport raw{};
    if (auto r = device_.get_feature(raw); !r) {
      return key_failure("reading from the key failed (" + r.error().message() + ")");
    }
    KeyReport report{};
    std::copy(raw.begin() + 1, raw.end(), report.begin());
    wipe(raw);
    return report;
  }

  KeyResult<void> write_report(const KeyReport& report) override {
    RawReport raw{};
    std::copy(report.begin(), report.end(), raw.begin() + 1);
    // The result is kept rather than tested at once, so the raw copy is wiped after a failed write
    // too.
    auto r = device_.set_feature(raw);
    wipe(raw);
    if (!r) return key_failure("writing to the key failed (" + r.error().message() + ")");
    return {};
  }

 private:
  HidDevice device_;
};

}  // namespace

bool key_device_matches(const HidDeviceInfo& device) {
  if (device.vendor != kKeyVendor) return false;
  if (!device.interface_number) return true;
  // One key can show up as several hidraw nodes, and counting them all would end in SeveralKeys.
  // Interface 1 of 3 is refused, interface 1 of a single-interface device is taken.
  return *device.interface_number == 0 || device.interface_count == 1u;
}

KeyResult<std::unique_ptr<KeyDevice>> open_security_key(const qv::platform::HidRoots& roots) {
  std::vector<HidDeviceInfo> keys = qv::platform::list_hid_devices(roots);
  std::erase_if(keys, [](const HidDeviceInfo& d) { return !key_device_matches(d); });
  if (keys.empty()) return key_failure(KeyError::NoKey);
  if (keys.size() > 1) return key_failure(KeyError::SeveralKeys);
  auto device = HidDevice::open(keys.front().node);
  if (!device) return key_failure("the key couldn't be opened (" + device.error().message() + ")");
  return std::make_unique<HidrawKey>(std::move(*device));
}

KeyResult<std::unique_ptr<KeyDevice>> open_security_key() { return open_security_key(qv::platform::HidRoots{}); }

}  // namespace jix
