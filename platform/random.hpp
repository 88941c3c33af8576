// The system random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::platform {

// Fills `out` from the kernel's random source (getrandom). The source never fails once the
// kernel's pool is ready; a failure to read it ends the process, since no caller can go on
// safely with predictable bytes.
void fill_random(std::span<std::uint8_t> out);

// The same, for callers that go on without random bytes: false when the source failed
// (what was already read stays in `out`).
bool try_fill_random(std::span<std::uint8_t> out);

// A uniformly random 64-bit value from the same source.
std::uint64_t random_u64();

}  // namespace qv::platform
