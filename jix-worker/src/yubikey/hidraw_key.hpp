// Finding and opening the plugged-in security key among the system's hidraw devices.
#pragma once

#include <memory>

#include "jix-worker/src/yubikey/key_device.hpp"
#include "platform/hid.hpp"

namespace jix {

inline constexpr std::uint32_t kKeyVendor = 0x1050;

// A usable key: the key's vendor, and the first interface of its USB device, the only
// interface of it, or a device that doesn't hang from a USB interface at all.
bool key_device_matches(const qv::platform::HidDeviceInfo& device);

// The one matching device, opened: NoKey without one, SeveralKeys with more, Other when it
// can't be opened.
KeyResult<std::unique_ptr<KeyDevice>> open_security_key(const qv::platform::HidRoots& roots);
KeyResult<std::unique_ptr<KeyDevice>> open_security_key();

}  // namespace jix
