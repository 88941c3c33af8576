/*
 * Plays the key's side of the report protocol on top of a shared state and a fake clock.
 * write_report gathers frame pieces into frame_, and the piece numbered 9 makes run_frame check
 * the frame and carry out its command. A command with a result hands it to begin_answer, at once
 * or after a touch, which cuts it into numbered reports. read_report then decides what the host
 * sees, in a fixed order: a failure, the busy flag, the wait for a touch, the answer, or the plain
 * status.
 */
#include "jix-worker/tests/yubikey/support/simulated_key.hpp"

#include <algorithm>

namespace jix::test {

// The callbacks hold a pointer to this clock, so it must stay in place for as long as the timer is
// used.
KeyTimer FakeKeyTime::timer() {
  KeyTimer t;
  t.now = [this] { return now; };
  t.sleep = [this](std::chrono::milliseconds d) {
    now += d;
    slept += d;
    sleeps.push_back(d);
  };
  return t;
}

KeyReport SimulatedKey::status() const {
  KeyReport r{};
  r[1] = state_->firmware[0];
  r[2] = state_->firmware[1];
  r[3] = state_->firmware[2];
  r[4] = state_->sequence;
  if (state_->slot2 != Slot2::empty) {
    r[5] = kSlot2Configured;
    if (state_->touch_required) r[5] |= 0x08;
  }
  return r;
}

KeyResult<KeyReport> SimulatedKey::read_report() {
  SimulatedKeyState& s = *state_;
  ++s.reads;
  // The count goes up before the test, so a limit of 0 fails the first read and a limit of 2 lets
  // two through.
  if (s.fail_read_after && s.reads > *s.fail_read_after) {
    return key_failure("reading from the key failed (Input/output error)");
  }
  KeyReport r = status();
  // Busy comes first, so a finished frame's answer stays hidden until the flag clears: with
  // busy_reads at 1, the first read shows busy and the second can show the answer.
  if (s.stuck_busy || busy_left_ > 0) {
    if (busy_left_ > 0) --busy_left_;
    r[7] = kKeyBusy;
    return r;
  }
  if (waiting_touch_) {
    const auto waited = time_->now - challenge_at_;
    // A touch takes effect when a read sees that enough fake time has passed. It is tested before
    // giving up, so the touch wins when both limits are reached.
    if (s.touch_after && waited >= *s.touch_after) {
      waiting_touch_ = false;
      const KeyResponse answer = expected_key_response(s.secret, challenge_);
      begin_answer({answer.begin(), answer.end()});
    } else if (s.gives_up_after && waited >= *s.gives_up_after) {
      waiting_touch_ = false;
      return r;
    } else {
      r[7] = kTouchWanted;
      return r;
    }
  }
  if (answering_) {
    if (s.stray_piece && next_piece_ == 0 && !stray_shown_) {
      stray_shown_ = true;
      KeyReport stray{};
      stray[7] = kAnswerWaiting | 5;
      return stray;
    }
    if (next_piece_ < pieces_.size()) return pieces_[next_piece_++];
    // Past the last piece, the sequence number falls back to 0, which marks the end. This repeats
    // until a 0x8F report or a new answer.
    KeyReport wrap{};
    wrap[7] = kAnswerWaiting;
    return wrap;
  }
  return r;
}

KeyResult<void> SimulatedKey::write_report(const KeyReport& report) {
  SimulatedKeyState& s = *state_;
  ++writes_;
  if (s.fail_write_after && writes_ > *s.fail_write_after) {
    return key_failure("writing to the key failed (Broken pipe)");
  }
  s.written.push_back(report);
  const std::uint8_t f = report[7];
  if (f == 0x8F) {
    answering_ = false;
    pieces_.clear();
    waiting_touch_ = false;
    return {};
  }
  if ((f & 0x80) == 0) return {};
  const std::size_t i = f & 0x0F;
  if (i > 9) return {};
  // Piece 0 clears the old frame, so a piece the sender leaves out counts as seven zero bytes.
  if (i == 0) frame_ = {};
  std::copy_n(report.begin(), 7, frame_.begin() + static_cast<std::ptrdiff_t>(7 * i));
  busy_left_ = s.busy_reads;
  if (i == 9) run_frame();
  return {};
}

void SimulatedKey::run_frame() {
  SimulatedKeyState& s = *state_;
  // The CRC is stored low byte first and covers the 64 payload bytes, not the command at byte 64.
  const std::uint16_t crc = static_cast<std::uint16_t>(frame_[65] | (frame_[66] << 8));
  if (key_crc(std::span(frame_.data(), 64)) != crc) {
    ++s.bad_frames;
    return;
  }
  ++s.frames_run;
  switch (frame_[64]) {
    case kKeyReadSerial:
      begin_answer({static_cast<std::uint8_t>(s.serial >> 24), static_cast<std::uint8_t>(s.serial >> 16),
                    static_cast<std::uint8_t>(s.serial >> 8), static_cast<std::uint8_t>(s.serial)});
      return;
    case kKeyChallengeSlot2:
      if (s.slot2 != Slot2::challenge_response) return;  // dropped: the status goes back to 0
      std::copy_n(frame_.begin(), 64, challenge_.begin());
      if (s.touch_required) {
        waiting_touch_ = true;
        challenge_at_ = time_->now;
      } else {
        const KeyResponse answer = expected_key_response(s.secret, challenge_);
        begin_answer({answer.begin(), answer.end()});
      }
      return;
    case kKeyProgramSlot2: {
      KeyConfig config{};
      std::copy_n(frame_.begin(), config.size(), config.begin());
      if (key_crc(config) != kKeyCrcResidue) return;
      ++s.programs;
      s.last_config = config;
      if (s.forgets_setting) return;
      s.slot2 = (config[46] == 0x40 && (config[47] & 0x22) == 0x22) ? Slot2::challenge_response : Slot2::other;
      if (!s.keeps_old_secret) {
        // The 20-byte secret is split in the configuration: its first 16 bytes start at 22, its
        // last 4 at 16.
        std::copy_n(config.begin() + 22, 16, s.secret.begin());
        std::copy_n(config.begin() + 16, 4, s.secret.begin() + 16);
      }
      s.touch_required = (config[47] & 0x08) != 0;
      ++s.sequence;
      return;
    }
    default:
      return;
  }
}

void SimulatedKey::begin_answer(std::vector<std::uint8_t> answer) {
  const std::uint16_t crc = static_cast<std::uint16_t>(~key_crc(answer));
  answer.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  answer.push_back(static_cast<std::uint8_t>(crc >> 8));
  // This must come before the padding, while the last byte still belongs to the CRC.
  if (state_->damage_answer_crc) answer.back() ^= 0x01;
  while (answer.size() % 7 != 0) answer.push_back(0);
  pieces_.clear();
  for (std::size_t at = 0; at < answer.size(); at += 7) {
    KeyReport piece{};
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(at), 7, piece.begin());
    piece[7] = static_cast<std::uint8_t>(kAnswerWaiting | (pieces_.size() & kSequenceMask));
    pieces_.push_back(piece);
  }
  // The CRC alone guarantees one piece, so the subtraction can't wrap, and at least one piece is
  // kept.
  const std::size_t drop = std::min<std::size_t>(static_cast<std::size_t>(state_->drop_answer_pieces), pieces_.size() - 1);
  pieces_.resize(pieces_.size() - drop);
  next_piece_ = 0;
  stray_shown_ = false;
  answering_ = true;
}

}  // namespace jix::test
