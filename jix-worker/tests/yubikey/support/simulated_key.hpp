// A security key simulated behind KeyDevice, for the transport's and the functions' tests: it
// keeps a status report, takes frame pieces under its busy flag, checks the frame's CRC, runs
// the serial, challenge-response and programming commands, and answers in pieces. The test
// drives its touch and its faults, and gives the transport a clock that only sleeping moves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "jix-worker/src/yubikey/key_protocol.hpp"

namespace jix::test {

// A clock that stands still until the transport sleeps.
struct FakeKeyTime {
  KeyClock::time_point now{};
  std::chrono::milliseconds slept{0};
  std::vector<std::chrono::milliseconds> sleeps;
  KeyTimer timer();
};

enum class Slot2 { empty, challenge_response, other };

struct SimulatedKeyState {
  // Set-up of the key.
  std::uint32_t serial = 12345678;
  std::array<std::uint8_t, 3> firmware{5, 4, 3};
  std::uint8_t sequence = 7;  // programming sequence number
  Slot2 slot2 = Slot2::empty;
  KeySecret secret{};
  bool touch_required = true;

  // What the test controls.
  // A challenge is touched this long after it arrived; none: never.
  std::optional<std::chrono::milliseconds> touch_after = std::chrono::milliseconds(0);
  // The key gives up waiting for a touch after this long (its status goes back to 0).
  std::optional<std::chrono::milliseconds> gives_up_after;
  int busy_reads = 1;               // reads that show the busy flag after each piece
  bool stuck_busy = false;          // the busy flag never clears
  bool damage_answer_crc = false;   // one bit of each answer's CRC is flipped
  bool stray_piece = false;         // a piece with a wrong sequence number shows first
  int drop_answer_pieces = 0;       // the answer wraps this many pieces early
  bool forgets_setting = false;     // a written configuration doesn't show
  bool keeps_old_secret = false;    // a written configuration shows, but the old secret answers
  std::optional<int> fail_read_after;   // reads before every further read fails
  std::optional<int> fail_write_after;  // writes before every further write fails

  // What happened.
  std::vector<KeyReport> written;   // every report written, in order
  int reads = 0;
  int frames_run = 0;
  int bad_frames = 0;
  int programs = 0;
  std::optional<KeyConfig> last_config;
};

// The device; the state is shared with the test, so it stays readable after the device goes.
class SimulatedKey final : public KeyDevice {
 public:
  SimulatedKey(std::shared_ptr<SimulatedKeyState> state, std::shared_ptr<FakeKeyTime> time)
      : state_(std::move(state)), time_(std::move(time)) {}
  KeyResult<KeyReport> read_report() override;
  KeyResult<void> write_report(const KeyReport& report) override;

 private:
  void run_frame();
  void begin_answer(std::vector<std::uint8_t> answer);
  KeyReport status() const;

  std::shared_ptr<SimulatedKeyState> state_;
  std::shared_ptr<FakeKeyTime> time_;
  KeyFrame frame_{};
  int busy_left_ = 0;
  int writes_ = 0;
  // Challenge waiting for a touch.
  bool waiting_touch_ = false;
  KeyClock::time_point challenge_at_{};
  KeyChallenge challenge_{};
  // Answer pieces being read.
  std::vector<KeyReport> pieces_;
  std::size_t next_piece_ = 0;
  bool answering_ = false;
  bool stray_shown_ = false;
};

}  // namespace jix::test
