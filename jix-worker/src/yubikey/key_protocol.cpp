/*
 * Runs key commands in layers. The builders lay out frames and configurations with their CRCs,
 * send_key_frame and read_key_answer carry bytes in 8-byte reports whose last byte holds flags and
 * a piece number, and the commands on top send one frame and then read its answer or, for
 * programming, poll the status. A frame has to be sent completely before its answer is read,
 * because both use the same reports. Waits run on the caller's KeyTimer, and failures travel up as
 * KeyError until key_error_answer words them for the user.
 */
#include "jix-worker/src/yubikey/key_protocol.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "jix-worker/src/crypto/crypto.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;

constexpr auto kPieceWait = 2s;
constexpr auto kPiecePoll = 10ms;
constexpr auto kAnswerPoll = 20ms;
constexpr auto kTouchPoll = 100ms;
constexpr auto kSerialWait = 2s;
constexpr auto kSettingWait = 3s;
constexpr auto kSettingPoll = 50ms;

constexpr std::size_t kPieceBytes = 7;
constexpr std::size_t kPieces = 10;

// Entry i is the register after shifting byte value i through eight steps of the reflected
// polynomial, so key_crc can take a whole byte per lookup. For i = 1 the steps end at 0x1189.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0x8408) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

// The report that ends an answer and puts the key back to waiting for a command.
constexpr KeyReport kResetReport{0, 0, 0, 0, 0, 0, 0, 0x8F};

// Overwrites the bytes when the owner goes.
template <class Buffer>
struct WipeOnExit {
  Buffer& buffer;
  // Runs on every return path. The size is read at that moment, so a vector that has grown is
  // wiped over its current length.
  ~WipeOnExit() { wipe(std::span(buffer.data(), buffer.size())); }
};

}  // namespace

std::uint16_t key_crc(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

KeyFrame build_key_frame(std::uint8_t command, std::span<const std::uint8_t> payload) {
  KeyFrame frame{};
  std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), 64), frame.begin());
  frame[64] = command;
  // The CRC covers all 64 payload bytes, including the zeros that fill up a shorter payload. It is
  // stored low byte first, and bytes 67 to 69 stay zero.
  const std::uint16_t crc = key_crc(std::span(frame.data(), 64));
  frame[65] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[66] = static_cast<std::uint8_t>(crc >> 8);
  return frame;
}

KeyConfig build_slot2_config(const KeySecret& secret) {
  KeyConfig config{};
  std::copy_n(secret.begin() + 16, 4, config.begin() + 16);  // uid: secret bytes 16 to 19, two zeros
  std::copy_n(secret.begin(), 16, config.begin() + 22);      // key: secret bytes 0 to 15
  config[45] = 0x04;                                         // extended: serial readable by command
  config[46] = 0x40;                                         // ticket: challenge-response
  config[47] = 0x2A;                                         // HMAC-SHA1 challenge-response, touch
  // This CRC is the inverted one, stored low byte first, so key_crc over all 52 bytes gives
  // kKeyCrcResidue.
  const std::uint16_t crc = key_config_crc(std::span(config.data(), 50));
  config[50] = static_cast<std::uint8_t>(crc & 0xFF);
  config[51] = static_cast<std::uint8_t>(crc >> 8);
  return config;
}

KeyResult<void> send_key_frame(KeyDevice& device, std::uint8_t command, std::span<const std::uint8_t> payload,
                               const KeyTimer& timer) {
  // build_key_frame would cut a longer payload without a word, so a caller's mistake stops the
  // program here.
  if (payload.size() > 64) std::abort();
  KeyFrame frame = build_key_frame(command, payload);
  const WipeOnExit<KeyFrame> wipe_frame{frame};
  for (std::size_t i = 0; i < kPieces; ++i) {
    KeyReport report{};
    std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(kPieceBytes * i), kPieceBytes, report.begin());
    const bool zero = std::all_of(report.begin(), report.begin() + kPieceBytes, [](std::uint8_t b) { return b == 0; });
    // All-zero pieces are left out, except the first and the last. A serial request has an empty
    // payload, so pieces 1 to 8 are skipped and only two are written: piece 0, and piece 9 with
    // the command and CRC.
    if (zero && i != 0 && i != kPieces - 1) continue;
    const auto start = timer.now();
    for (;;) {
      auto status = device.read_report();
      if (!status) return std::unexpected(std::move(status.error()));
      // Each piece waits for the busy flag to clear, with its own two-second allowance. The status
      // is read before the time is looked at, so even a late check gets one read.
      if (((*status)[7] & kKeyBusy) == 0) break;
      if (timer.now() - start > kPieceWait) return key_failure("the key didn't take what was sent");
      timer.sleep(kPiecePoll);
    }
    // The low bits number the piece, which shows where zero pieces were skipped: piece 9 goes out
    // as 0x89.
    report[7] = static_cast<std::uint8_t>(0x80 | i);
    auto written = device.write_report(report);
    wipe(report);
    if (!written) return written;
  }
  return {};
}

KeyResult<void> read_key_answer(KeyDevice& device, std::span<std::uint8_t> out, std::chrono::milliseconds limit,
                                const KeyTimer& timer) {
  const auto start = timer.now();
  std::size_t expected = 0;
  bool touched = false;
  std::vector<std::uint8_t> gathered;
  const WipeOnExit<std::vector<std::uint8_t>> wipe_gathered{gathered};
  // The reset's own failure is ignored, since the timeout is what the caller needs to hear about.
  // Whether a touch was ever asked for decides which error that is.
  const auto give_up = [&]() -> KeyResult<void> {
    (void)device.write_report(kResetReport);
    if (touched) return key_failure(KeyError::NotTouched);
    return key_failure("the key didn't answer");
  };
  for (;;) {
    auto read = device.read_report();
    if (!read) return std::unexpected(std::move(read.error()));
    KeyReport& report = *read;
    const WipeOnExit<KeyReport> wipe_report{report};
    const std::uint8_t f = report[7];
    if (f & kAnswerWaiting) {
      const std::size_t s = f & kSequenceMask;
      // Pieces are taken only in sequence, starting at 0. A 20-byte answer needs 22 bytes with its
      // CRC, so it arrives as pieces 0 to 3, 28 bytes in all.
      if (s == expected) {
        gathered.insert(gathered.end(), report.begin(), report.begin() + kPieceBytes);
        ++expected;
        continue;
      }
      // Sequence 0 coming round again marks the end of the answer. The key is reset before the
      // check, so a damaged answer doesn't leave it in reading mode.
      if (s == 0 && expected != 0) {
        if (auto w = device.write_report(kResetReport); !w) return w;
        const std::size_t n = out.size();
        // Only the first n + 2 bytes count; what follows is padding of the last piece. The length
        // test comes first because the span would otherwise reach past the gathered bytes.
        if (gathered.size() < n + 2 || key_crc(std::span(gathered.data(), n + 2)) != kKeyCrcResidue) {
          return key_failure("the key's answer was damaged on the way");
        }
        std::copy_n(gathered.begin(), n, out.begin());
        return {};
      }
      if (timer.now() - start > limit) return give_up();
      continue;
    }
    // No flags at all means the key has nothing pending. Before a touch request that reads as a
    // slot without a setup, after one as a touch that never came.
    if (f == 0) return key_failure(touched ? KeyError::NotTouched : KeyError::NotSetUp);
    if (f & kTouchWanted) touched = true;
    if (timer.now() - start > limit) return give_up();
    timer.sleep(touched ? kTouchPoll : kAnswerPoll);
  }
}

KeyResult<std::uint32_t> read_key_serial(KeyDevice& device, const KeyTimer& timer) {
  if (auto s = send_key_frame(device, kKeyReadSerial, {}, timer); !s) return std::unexpected(std::move(s.error()));
  std::array<std::uint8_t, 4> bytes{};
  if (auto r = read_key_answer(device, bytes, kSerialWait, timer); !r) return std::unexpected(std::move(r.error()));
  // The serial arrives high byte first: 00 BC 61 4E is 12345678.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

KeyResult<KeyResponse> key_challenge_response(KeyDevice& device, const KeyChallenge& challenge,
                                              std::chrono::milliseconds limit, const KeyTimer& timer) {
  if (auto s = send_key_frame(device, kKeyChallengeSlot2, challenge, timer); !s) {
    return std::unexpected(std::move(s.error()));
  }
  KeyResponse response{};
  if (auto r = read_key_answer(device, response, limit, timer); !r) return std::unexpected(std::move(r.error()));
  return response;
}

KeyResult<void> program_key_slot2(KeyDevice& device, const KeySecret& secret, const KeyTimer& timer) {
  auto status = device.read_report();
  if (!status) return std::unexpected(std::move(status.error()));
  // Programming stops here so that a secret already in the slot isn't overwritten.
  if ((*status)[5] & kSlot2Configured) return key_failure("the key's second slot is already in use");
  const std::uint8_t sequence = (*status)[4];
  KeyConfig config = build_slot2_config(secret);
  auto sent = send_key_frame(device, kKeyProgramSlot2, config, timer);
  wipe(config);
  if (!sent) return sent;
  const auto start = timer.now();
  for (;;) {
    auto now_status = device.read_report();
    if (!now_status) return std::unexpected(std::move(now_status.error()));
    // Success needs both the slot's bit and a sequence byte different from the one read before
    // sending.
    if (((*now_status)[5] & kSlot2Configured) && (*now_status)[4] != sequence) return {};
    if (timer.now() - start > kSettingWait) return key_failure("the key didn't keep the new setting");
    timer.sleep(kSettingPoll);
  }
}

KeyResponse expected_key_response(const KeySecret& secret, const KeyChallenge& challenge) {
  KeyResponse out{};
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), challenge.data(), challenge.size(), out.data(),
           &length) == nullptr ||
      length != out.size()) {
    std::abort();  // SHA-1 is part of every OpenSSL build
  }
  return out;
}

qv::worker::FunctionError key_error_answer(const KeyError& error) {
  using qv::worker::worker_error;
  switch (error.kind) {
    case KeyError::NoKey:
      return worker_error("no_key", "No security key is plugged in. Plug it in and try again.");
    case KeyError::SeveralKeys:
      // Shares its code with the missing key, so only the message tells the two apart.
      return worker_error("no_key", "More than one security key is plugged in. Leave only the one you want to use.");
    case KeyError::NotSetUp:
      return worker_error("conflict", "This security key isn't set up for Ondrel.");
    case KeyError::NotTouched:
      return worker_error("not_touched", "The key wasn't touched in time. Try again, and touch the key when it flashes.");
    case KeyError::Other:
      break;
  }
  // The error text is lower case without a full stop because it lands mid-sentence here.
  return qv::worker::worker_error_with("internal", "The security key couldn't be used: " + error.text + ".");
}

}  // namespace jix
