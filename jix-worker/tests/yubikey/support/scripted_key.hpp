// A device that gives a fixed list of reports, one a read (the last one again once the list
// is used up, or a read failure when `fail_at_end`), and keeps what is written. Each read
// takes `read_time` on the given clock, as a real report does.
#pragma once

#include <chrono>
#include <vector>

#include "jix-worker/tests/yubikey/support/simulated_key.hpp"

namespace jix::test {

class ScriptedKey final : public KeyDevice {
 public:
  ScriptedKey(FakeKeyTime& time, std::vector<KeyReport> reports, bool fail_at_end = false)
      : time_(time), reports_(std::move(reports)), fail_at_end_(fail_at_end) {}
  KeyResult<KeyReport> read_report() override {
    ++reads;
    time_.now += read_time;
    if (next_ < reports_.size()) return reports_[next_++];
    if (fail_at_end_ || reports_.empty()) return key_failure("reading from the key failed (Input/output error)");
    return reports_.back();
  }
  KeyResult<void> write_report(const KeyReport& report) override {
    written.push_back(report);
    return {};
  }
  std::vector<KeyReport> written;
  std::int64_t reads = 0;
  std::chrono::microseconds read_time{1000};

 private:
  FakeKeyTime& time_;
  std::vector<KeyReport> reports_;
  std::size_t next_ = 0;
  bool fail_at_end_;
};

// A report with only its flags byte set.
inline KeyReport flags_report(std::uint8_t flags) {
  KeyReport r{};
  r[7] = flags;
  return r;
}

}  // namespace jix::test
