/*
 * Tests the security key's protocol: the checksums and byte layouts, sending frames in pieces,
 * reading answers, challenge-response, programming slot 2, and the messages for each error. Most
 * tests build a Sim, adjust its state before the call, and then check the result, the reports
 * written and the sleeps recorded. Tests of the answer reader alone use a ScriptedKey, which plays
 * a fixed list of status reports. Time runs on a fake clock, so limits of many seconds can be
 * checked exactly and without waiting.
 */
#include "jix-worker/src/yubikey/key_protocol.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "jix-worker/tests/yubikey/support/scripted_key.hpp"
#include "jix-worker/tests/yubikey/support/simulated_key.hpp"
#include "qv-worker/src/lib/hex.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using test::flags_report;
using test::ScriptedKey;
using test::Slot2;

// The span only points at the caller's characters, so they must outlive it; the string literals
// used here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes 1 to 20, each different, so the layout test can tell which secret byte landed where.
KeySecret test_secret() {
  KeySecret s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

KeyChallenge test_challenge() {
  KeyChallenge c{};
  // The cast keeps the low eight bits: i = 36 gives 255, and i = 37 gives 262, stored as 6. The
  // Python expression in the HMAC test must stay the same as this one.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return c;
}

// A simulated key, its clock, and the device over them.
struct Sim {
  // Starts with slot 2 already set up with the test secret; tests of programming or of an
  // unprepared key change this first.
  Sim() {
    state->slot2 = Slot2::challenge_response;
    state->secret = test_secret();
  }
  std::shared_ptr<test::SimulatedKeyState> state = std::make_shared<test::SimulatedKeyState>();
  std::shared_ptr<test::FakeKeyTime> time = std::make_shared<test::FakeKeyTime>();
  // Built from state and time, so it must be declared after both; members are initialized in
  // declaration order.
  test::SimulatedKey device{state, time};
  KeyTimer timer = time->timer();

  KeyResult<KeyResponse> challenge(std::chrono::milliseconds limit = 20s) {
    return key_challenge_response(device, test_challenge(), limit, timer);
  }
  [[nodiscard]] bool reset_written() const {
    // The reset is seven zero bytes and 0x8F. Only the last report is compared, which shows that
    // nothing was sent after it.
    return !state->written.empty() && state->written.back() == KeyReport{0, 0, 0, 0, 0, 0, 0, 0x8F};
  }
};

KeyError other(std::string text) { return KeyError{KeyError::Other, std::move(text)}; }

// ---- check values ----

TEST(KeyCrc, CheckValuesOfBothCrcs) {
  // The two results are each other's complement: 0x906E with every bit flipped is 0x6F91.
  EXPECT_EQ(key_crc(bytes_of("123456789")), 0x6F91);
  EXPECT_EQ(key_config_crc(bytes_of("123456789")), 0x906E);  // CRC-16/X.25's check value
  const KeyConfig config = build_slot2_config(test_secret());
  // The configuration ends with its own checksum, and running key_crc over data and checksum
  // together gives a fixed residue. A receiver can therefore check the whole without taking it
  // apart.
  EXPECT_EQ(key_crc(config), kKeyCrcResidue);
}

TEST(KeyConfigBytes, LaysOutTheSecretAndFlags) {
  const KeyConfig c = build_slot2_config(test_secret());
  EXPECT_EQ(qv::to_hex(c),
            "00000000000000000000000000000000"  // fixed part
            "111213140000"                      // uid: secret bytes 16 to 19
            "0156d6dfddd44cb66065d89a7e246919"  // key: secret bytes 0 to 15
            "000000000000"                      // access code
            "00" "04" "40" "2a" "0000" +
                qv::to_hex(std::span(c.data() + 50, 2)));
  // The expected text above copies the last two bytes from c itself, so they are really checked
  // only here: the checksum of the 50 bytes before them, low byte first.
  const std::uint16_t crc = key_config_crc(std::span(c.data(), 50));
  EXPECT_EQ(c[50], crc & 0xFF);
  EXPECT_EQ(c[51], crc >> 8);
}

TEST(KeyHmac, MatchesPythonsHmac) {
  // python3: hmac.new(bytes(range(1, 21)), bytes((i*7+3) & 0xff for i in range(64)), hashlib.sha1)
  EXPECT_EQ(qv::to_hex(expected_key_response(test_secret(), test_challenge())),
            "2ac5a1869e5c7cbb4d24271b3cc6f19e79c161fc");
}

// ---- sending a frame ----

TEST(KeyFrameSend, SerialCommandSendsOnlyTheFirstAndLastPieces) {
  Sim sim;
  sim.state->serial = 0x01020304;
  auto serial = read_key_serial(sim.device, sim.timer);
  ASSERT_TRUE(serial) << serial.error().text;
  EXPECT_EQ(*serial, 0x01020304u);
  ASSERT_EQ(sim.state->written.size(), 3u);  // pieces 0 and 9, then the reset after the answer
  // A report carries seven frame bytes, then 0x80 plus the piece number. Piece 0 is sent even
  // though its bytes are all zero.
  EXPECT_EQ(sim.state->written[0], (KeyReport{0, 0, 0, 0, 0, 0, 0, 0x80}));
  const KeyFrame frame = build_key_frame(kKeyReadSerial, {});
  EXPECT_EQ(frame[64], 0x10);
  // Piece 9 starts at frame byte 9 x 7 = 63, so the command at byte 64 is its second byte, and its
  // last byte is 0x80 + 9 = 0x89.
  KeyReport last{frame[63], frame[64], frame[65], frame[66], 0, 0, 0, 0x89};
  EXPECT_EQ(sim.state->written[1], last);
  EXPECT_TRUE(sim.reset_written());
  EXPECT_EQ(sim.state->frames_run, 1);
}

TEST(KeyFrameSend, MiddleZeroPiecesAreSkippedAndTheRestWaitForTheBusyFlag) {
  Sim sim;
  // Each piece sent leaves the key busy for three reads. Pieces 2 and 9 wait for that, which makes
  // 2 x 3 sleeps of 10 ms, or 60 ms; piece 0 goes out at once.
  sim.state->busy_reads = 3;
  std::array<std::uint8_t, 15> payload{};
  payload[0] = 1;   // piece 0
  payload[14] = 2;  // piece 2; piece 1 is zero
  ASSERT_TRUE(send_key_frame(sim.device, 0x55, payload, sim.timer));
  std::vector<int> sent;
  // The low four bits of the last byte are the piece number.
  for (const KeyReport& r : sim.state->written) sent.push_back(r[7] & 0x0F);
  EXPECT_EQ(sent, (std::vector<int>{0, 2, 9}));
  // Each piece after the first waited out three busy reads, 10 ms apart.
  EXPECT_EQ(sim.time->slept, 60ms);
  for (auto d : sim.time->sleeps) EXPECT_EQ(d, 10ms);
}

TEST(KeyFrameSend, AKeyThatStaysBusyStopsAfterTwoSeconds) {
  Sim sim;
  sim.state->stuck_busy = true;
  auto r = send_key_frame(sim.device, kKeyReadSerial, {}, sim.timer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), other("the key didn't take what was sent"));
  EXPECT_GT(sim.time->now.time_since_epoch(), 2s);
  // The limit may be overrun by one 10 ms sleep at most.
  EXPECT_LE(sim.time->now.time_since_epoch(), 2s + 10ms);
  // Even the first piece waits for the busy flag to clear, so a stuck key is sent nothing.
  EXPECT_TRUE(sim.state->written.empty());
}

TEST(KeyFrameSend, ReadAndWriteFailuresStopAtOnce) {
  {
    Sim sim;
    sim.state->fail_read_after = 0;
    EXPECT_EQ(read_key_serial(sim.device, sim.timer).error(),
              other("reading from the key failed (Input/output error)"));
  }
  {
    Sim sim;
    // The first piece goes through and the second write fails, which leaves one report on record.
    sim.state->fail_write_after = 1;
    EXPECT_EQ(read_key_serial(sim.device, sim.timer).error(), other("writing to the key failed (Broken pipe)"));
    EXPECT_EQ(sim.state->written.size(), 1u);
  }
}

// ---- challenge-response and the answer reader ----

TEST(KeyChallenge, TouchedKeyAnswersTheHmac) {
  Sim sim;
  sim.state->touch_after = 1500ms;
  auto r = sim.challenge();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, expected_key_response(test_secret(), test_challenge()));
  EXPECT_TRUE(sim.reset_written());
  // 20 ms until the touch was asked for, 100 ms after.
  ASSERT_GE(sim.time->sleeps.size(), 3u);
  EXPECT_EQ(sim.time->sleeps.back(), 100ms);
}

TEST(KeyChallenge, AKeyWithoutTouchAnswersWithoutSleeping) {
  Sim sim;
  sim.state->touch_required = false;
  // Both settings are needed: a busy read while sending would also cause a sleep.
  sim.state->busy_reads = 0;
  auto r = sim.challenge();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, expected_key_response(test_secret(), test_challenge()));
  EXPECT_TRUE(sim.time->sleeps.empty());
}

TEST(KeyChallenge, SlotWithoutChallengeResponseIsNotSetUp) {
  for (Slot2 slot : {Slot2::empty, Slot2::other}) {
    Sim sim;
    sim.state->slot2 = slot;
    sim.state->busy_reads = 0;
    // Status 0 with no touch asked for before it means the slot can't answer a challenge. The same
    // status after a touch request means NotTouched, as a later test shows.
    EXPECT_EQ(sim.challenge().error().kind, KeyError::NotSetUp);
    EXPECT_EQ(sim.time->slept, 0ms);  // as soon as the status reads 0
  }
}

TEST(KeyChallenge, UntouchedKeyIsNotTouchedWhetherItGivesUpOrTheLimitPasses) {
  {
    Sim sim;
    sim.state->touch_after.reset();
    // The key gives up at 15 s, before the 20 s limit, so this covers an end that comes from the
    // key; the block below covers the limit itself.
    sim.state->gives_up_after = 15s;
    EXPECT_EQ(sim.challenge().error().kind, KeyError::NotTouched);
    EXPECT_LT(sim.time->now.time_since_epoch(), 16s);
  }
  {
    Sim sim;
    sim.state->touch_after.reset();
    sim.state->busy_reads = 0;
    EXPECT_EQ(sim.challenge().error().kind, KeyError::NotTouched);
    EXPECT_GT(sim.time->now.time_since_epoch(), 20s);
    // Once a touch is wanted the reader sleeps 100 ms at a time, so it can overrun the limit by
    // that much.
    EXPECT_LE(sim.time->now.time_since_epoch(), 20s + 100ms);
    EXPECT_TRUE(sim.reset_written());
  }
}

TEST(KeyChallenge, DamagedOrShortAnswerIsRefusedAfterTheReset) {
  for (int c = 0; c < 2; ++c) {
    Sim sim;
    // One run spoils the checksum and the other loses a piece. Both give the same error, and the
    // reset still follows.
    if (c == 0) sim.state->damage_answer_crc = true;
    if (c == 1) sim.state->drop_answer_pieces = 1;
    EXPECT_EQ(sim.challenge().error(), other("the key's answer was damaged on the way")) << c;
    EXPECT_TRUE(sim.reset_written());
  }
}

TEST(KeyChallenge, APieceOutOfSequenceIsPassedOver) {
  Sim sim;
  // The reader must skip a piece whose number isn't the one it expects; taking its bytes would
  // spoil the answer.
  sim.state->stray_piece = true;
  auto r = sim.challenge();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, expected_key_response(test_secret(), test_challenge()));
}

TEST(KeyAnswer, BusyWithoutTouchUntilTheLimitDidntAnswer) {
  test::FakeKeyTime time;
  // The single report goes on being read until the limit. It asks for no touch, so the error is
  // that the key didn't answer, and the sleeps stay at 20 ms.
  ScriptedKey key(time, {flags_report(0x01)});
  std::array<std::uint8_t, 4> out{};
  auto r = read_key_answer(key, out, 2s, time.timer());
  EXPECT_EQ(r.error(), other("the key didn't answer"));
  EXPECT_GT(time.now.time_since_epoch(), 2s);
  for (auto d : time.sleeps) EXPECT_EQ(d, 20ms);
  ASSERT_EQ(key.written.size(), 1u);
  EXPECT_EQ(key.written[0][7], 0x8F);
}

TEST(KeyAnswer, StrayPiecesUntilTheLimitEndLikeABusyKey) {
  // A touch was asked for, then only pieces out of sequence came.
  test::FakeKeyTime time;
  // The reader expects piece 0, so number 3 never fits. The touch request seen earlier decides the
  // error at the limit.
  ScriptedKey key(time, {flags_report(kTouchWanted), flags_report(kAnswerWaiting | 3)});
  std::array<std::uint8_t, 4> out{};
  auto r = read_key_answer(key, out, 1s, time.timer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeyError::NotTouched);
  // The allowance is one 100 ms sleep, plus 2 ms because reads take time on this clock too.
  EXPECT_LE(time.now.time_since_epoch(), 1s + 100ms + 2ms);
}

TEST(KeyAnswer, TouchThenStatusZeroIsNotTouched) {
  test::FakeKeyTime time;
  ScriptedKey key(time, {flags_report(kTouchWanted), flags_report(kTouchWanted), flags_report(0)});
  std::array<std::uint8_t, 4> out{};
  EXPECT_EQ(read_key_answer(key, out, 20s, time.timer()).error().kind, KeyError::NotTouched);
  // Two touch reports cost 100 ms each, and the zero ends the wait.
  EXPECT_EQ(time.slept, 200ms);
  // Status 0 means that the key has already stopped by itself, so no reset is sent, unlike when
  // the limit passes.
  EXPECT_TRUE(key.written.empty());
}

// ---- programming slot 2 ----

TEST(KeyProgram, WritesTheConfigurationAndTheKeyThenAnswersWithTheSecret) {
  Sim sim;
  sim.state->slot2 = Slot2::empty;
  // Clearing the secret undoes Sim's setup, so the correct answer at the end can only come from
  // the secret programmed here.
  sim.state->secret = {};
  ASSERT_TRUE(program_key_slot2(sim.device, test_secret(), sim.timer));
  EXPECT_EQ(sim.state->programs, 1);
  EXPECT_EQ(sim.state->last_config, build_slot2_config(test_secret()));
  EXPECT_EQ(sim.state->slot2, Slot2::challenge_response);
  auto r = sim.challenge();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, expected_key_response(test_secret(), test_challenge()));
}

TEST(KeyProgram, SlotInUseIsLeftAlone) {
  Sim sim;
  // Sim's slot 2 is already set up, and the refusal must come before anything is written, or an
  // existing setting could be lost.
  auto r = program_key_slot2(sim.device, test_secret(), sim.timer);
  EXPECT_EQ(r.error(), other("the key's second slot is already in use"));
  EXPECT_TRUE(sim.state->written.empty());
}

TEST(KeyProgram, ASettingThatDoesntShowStopsAfterThreeSeconds) {
  Sim sim;
  sim.state->slot2 = Slot2::empty;
  sim.state->forgets_setting = true;
  // Without busy reads, sending adds no 10 ms sleeps, so the check below can require that each
  // sleep is the 50 ms one between looks at the status.
  sim.state->busy_reads = 0;
  auto r = program_key_slot2(sim.device, test_secret(), sim.timer);
  EXPECT_EQ(r.error(), other("the key didn't keep the new setting"));
  EXPECT_GT(sim.time->now.time_since_epoch(), 3s);
  EXPECT_LE(sim.time->now.time_since_epoch(), 3s + 50ms);
  for (auto d : sim.time->sleeps) EXPECT_EQ(d, 50ms);
}

// ---- error answers ----

TEST(KeyErrorAnswer, EachKindHasItsCodeAndMessage) {
  struct Case {
    KeyError error;
    const char* code;
    const char* message;
  };
  // No key and several keys share a code, so only the message tells them apart. The error's own
  // text appears just for Other, placed inside a fixed sentence.
  const Case cases[] = {
      {{KeyError::NoKey, {}}, "no_key", "No security key is plugged in. Plug it in and try again."},
      {{KeyError::SeveralKeys, {}}, "no_key",
       "More than one security key is plugged in. Leave only the one you want to use."},
      {{KeyError::NotSetUp, {}}, "conflict", "This security key isn't set up for Ondrel."},
      {{KeyError::NotTouched, {}}, "not_touched",
       "The key wasn't touched in time. Try again, and touch the key when it flashes."},
      {other("the key's answer was damaged on the way"), "internal",
       "The security key couldn't be used: the key's answer was damaged on the way."},
  };
  for (const Case& c : cases) {
    const auto e = key_error_answer(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // Stays false even for the kinds whose message asks the user to try again.
    EXPECT_FALSE(e.retry);
  }
}

}  // namespace
}  // namespace jix
