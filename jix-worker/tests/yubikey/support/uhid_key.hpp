// A virtual security key made through Linux uhid: a HID device of the key's vendor whose only
// report is a vendor-defined 8-byte feature report, each feature report the kernel asks for or
// sends answered by a KeyDevice (the simulated key), so that the worker's hidraw path runs
// against it. The event loop runs on a thread of its own; the descriptor it reads and writes is
// /dev/uhid, or a socket standing in for it in the tests that run without the kernel.
#pragma once

#include <linux/uhid.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "jix-worker/src/yubikey/key_device.hpp"
#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace jix::test {

inline constexpr std::uint32_t kUhidKeyProduct = 0x0407;

// Vendor page 0xFF00, one application collection with one 8-byte feature report, no report ids.
std::span<const std::uint8_t> uhid_key_descriptor();

// UHID_CREATE2 for a USB device of vendor 0x1050 named `name`, its HID_UNIQ `uniq`.
uhid_event uhid_key_create_event(std::string_view name, std::string_view uniq);

// The reply to one event from the kernel, when it needs one: a feature report read from or
// written to `key`. A request for another report type, a report of the wrong size or a key
// that fails is answered with EIO.
std::optional<uhid_event> answer_uhid_event(KeyDevice& key, const uhid_event& event);

// Opens /dev/uhid for reading and writing; the error carries the system's text.
qv::Result<qv::platform::UniqueFd> open_uhid();

// One created device, answering its events on the thread "uhid-key" until it is dropped, which
// destroys the device.
class UhidKey {
 public:
  static qv::Result<std::unique_ptr<UhidKey>> start(qv::platform::UniqueFd uhid, std::unique_ptr<KeyDevice> key,
                                                    std::string_view uniq);
  ~UhidKey();
  UhidKey(const UhidKey&) = delete;
  UhidKey& operator=(const UhidKey&) = delete;

  // What went wrong in the event loop (a failed read or write, an unknown event), or "".
  std::string failure() const;
  // The failure, once there is one or `limit` has passed.
  std::string wait_for_failure(std::chrono::milliseconds limit) const;
  // Whether the kernel has started the device (UHID_START seen).
  bool started() const;

 private:
  UhidKey(qv::platform::UniqueFd uhid, std::unique_ptr<KeyDevice> key, qv::platform::UniqueFd stop_read,
          qv::platform::UniqueFd stop_write)
      : uhid_(std::move(uhid)), key_(std::move(key)), stop_read_(std::move(stop_read)),
        stop_write_(std::move(stop_write)) {}
  void run();
  void fail(std::string text);

  qv::platform::UniqueFd uhid_;
  std::unique_ptr<KeyDevice> key_;
  qv::platform::UniqueFd stop_read_;
  qv::platform::UniqueFd stop_write_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable failed_;
  std::string failure_;
  bool started_ = false;
};

}  // namespace jix::test
