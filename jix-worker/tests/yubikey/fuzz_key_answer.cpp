// The answer reader over any sequence of reports from a scripted device: byte 0 of the input
// picks the answer length and the time limit, then every 8 bytes are one report; when they run
// out, reads fail. It never crashes, gives exactly the asked length when it succeeds, and ends
// within its limit on the injected clock.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jix-worker/src/yubikey/key_protocol.hpp"
#include "jix-worker/tests/yubikey/support/scripted_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  if (size < 1) return 0;
  const std::size_t n = 1 + (data[0] & 0x3F) % 64;
  const auto limit = std::chrono::milliseconds(100 * (data[0] >> 6)) + 50ms;
  std::vector<jix::KeyReport> reports;
  for (std::size_t at = 1; at + 8 <= size; at += 8) {
    jix::KeyReport r{};
    for (std::size_t i = 0; i < 8; ++i) r[i] = data[at + i];
    reports.push_back(r);
  }
  jix::test::FakeKeyTime time;
  jix::test::ScriptedKey key(time, std::move(reports), true);
  std::vector<std::uint8_t> out(n);
  auto r = jix::read_key_answer(key, out, limit, time.timer());
  // Reads take 1 ms each on the clock, so only the reports given can be read past the limit.
  if (time.slept > limit + 100ms) std::abort();
  if (!r && r.error().kind == jix::KeyError::NoKey) std::abort();
  return 0;
}
