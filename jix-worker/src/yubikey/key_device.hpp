// The security key as the rest of the worker sees it: one opened device that reads and writes
// 8-byte feature reports, the errors of every key operation, and the clock and sleep the key's
// waits run on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace jix {

// The 8 data bytes of one feature report (report number 0).
using KeyReport = std::array<std::uint8_t, 8>;

struct KeyError {
  enum Kind { NoKey, SeveralKeys, NotSetUp, NotTouched, Other };
  Kind kind = Other;
  std::string text;  // lower case, for Other only

  bool operator==(const KeyError&) const = default;
};

template <class T>
using KeyResult = std::expected<T, KeyError>;

inline std::unexpected<KeyError> key_failure(KeyError::Kind kind) { return std::unexpected(KeyError{kind, {}}); }
inline std::unexpected<KeyError> key_failure(std::string text) {
  return std::unexpected(KeyError{KeyError::Other, std::move(text)});
}

// One opened key, closed when its owner lets it go.
class KeyDevice {
 public:
  virtual ~KeyDevice() = default;
  virtual KeyResult<KeyReport> read_report() = 0;
  virtual KeyResult<void> write_report(const KeyReport& report) = 0;
};

// Opens the one plugged-in key.
using KeyLister = std::function<KeyResult<std::unique_ptr<KeyDevice>>()>;

using KeyClock = std::chrono::steady_clock;

// What the key's waits measure time with and sleep on; tests give a clock of their own.
struct KeyTimer {
  std::function<KeyClock::time_point()> now = [] { return KeyClock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace jix
