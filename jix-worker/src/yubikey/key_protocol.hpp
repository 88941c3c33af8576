// The key's feature-report protocol: command frames of 70 bytes sent in 7-byte pieces under
// the status report's busy flag, answers read back in 7-byte pieces by sequence number with a
// CRC check, and the three commands on them (the serial number, HMAC-SHA1 challenge-response
// on slot 2, programming slot 2 with a new secret).
//
// Nothing here logs: the key's answers and secrets stay in the caller's buffers.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "jix-worker/src/yubikey/key_device.hpp"
#include "qv-worker/src/lib/function_error.hpp"

namespace jix {

using KeyChallenge = std::array<std::uint8_t, 64>;
using KeySecret = std::array<std::uint8_t, 20>;
using KeyResponse = std::array<std::uint8_t, 20>;
using KeyFrame = std::array<std::uint8_t, 70>;
using KeyConfig = std::array<std::uint8_t, 52>;

inline constexpr std::uint8_t kKeyProgramSlot2 = 0x03;
inline constexpr std::uint8_t kKeyReadSerial = 0x10;
inline constexpr std::uint8_t kKeyChallengeSlot2 = 0x38;

// Status report: byte 5's slot-2 bits and byte 7's flags.
inline constexpr std::uint8_t kSlot2Configured = 0x02;
inline constexpr std::uint8_t kKeyBusy = 0x80;
inline constexpr std::uint8_t kAnswerWaiting = 0x40;
inline constexpr std::uint8_t kTouchWanted = 0x20;
inline constexpr std::uint8_t kSequenceMask = 0x1F;

// The residue of the frame CRC over data followed by its stored CRC.
inline constexpr std::uint16_t kKeyCrcResidue = 0xF0B8;

// CRC-16/MCRF4XX (reflected 0x8408, initial 0xFFFF, no final inversion).
std::uint16_t key_crc(std::span<const std::uint8_t> bytes);
// CRC-16/X.25: the same, inverted.
inline std::uint16_t key_config_crc(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(~key_crc(bytes));
}

// The frame: payload (at most 64 bytes) at 0, the command at 64, the CRC of bytes 0 to 63 at 65.
KeyFrame build_key_frame(std::uint8_t command, std::span<const std::uint8_t> payload);
// The 52-byte challenge-response configuration for slot 2 holding `secret`.
KeyConfig build_slot2_config(const KeySecret& secret);

KeyResult<void> send_key_frame(KeyDevice& device, std::uint8_t command, std::span<const std::uint8_t> payload,
                               const KeyTimer& timer = {});
// The n answer bytes; `out` receives them (its size is n, at most 64).
KeyResult<void> read_key_answer(KeyDevice& device, std::span<std::uint8_t> out, std::chrono::milliseconds limit,
                                const KeyTimer& timer = {});

KeyResult<std::uint32_t> read_key_serial(KeyDevice& device, const KeyTimer& timer = {});
KeyResult<KeyResponse> key_challenge_response(KeyDevice& device, const KeyChallenge& challenge,
                                              std::chrono::milliseconds limit, const KeyTimer& timer = {});
KeyResult<void> program_key_slot2(KeyDevice& device, const KeySecret& secret, const KeyTimer& timer = {});

// HMAC-SHA1(secret, challenge): what a key programmed with `secret` answers.
KeyResponse expected_key_response(const KeySecret& secret, const KeyChallenge& challenge);

// The worker's error answer for a key failure.
qv::worker::FunctionError key_error_answer(const KeyError& error);

}  // namespace jix
