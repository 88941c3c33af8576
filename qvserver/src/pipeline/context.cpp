#include "qvserver/src/pipeline/context.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/random.hpp"
#include "qv-worker/src/lib/hex.hpp"

namespace qv {

namespace {

struct IdState {
  std::mutex lock;
  RequestIdClock clock;
};

IdState& id_state() {
  static IdState state;
  return state;
}

}  // namespace

RequestContext make_request_context(const ConnectionInfo& info, std::optional<TlsInfo> tls,
                                    std::string_view host) {
  RequestContext c;
  c.host.assign(host);
  c.request_id = new_request_id();
  c.tls = std::move(tls);
  c.local_address = info.local_address;
  c.client_ip = info.client_ip;
  c.secure = info.secure;
  return c;
}

void RequestIdClock::advance(std::uint64_t now_ms, std::uint16_t random_start) {
  if (now_ms > last_ms) {
    last_ms = now_ms;
    counter = static_cast<std::uint16_t>(random_start & 0x7ff);
  } else if (counter >= 4095) {
    ++last_ms;
    counter = 0;
  } else {
    ++counter;
  }
}

std::string new_request_id() {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::uint64_t now_ms = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  std::array<std::uint8_t, 16> b{};
  // A failed source leaves those bytes zero; the time and the counter still order the IDs.
  if (!platform::try_fill_random(std::span(b).subspan(6, 10))) std::fill(b.begin() + 6, b.end(), 0);

  std::uint64_t ts = 0;
  std::uint16_t counter = 0;
  {
    auto& s = id_state();
    std::lock_guard guard(s.lock);
    s.clock.advance(now_ms, static_cast<std::uint16_t>(((b[6] & 7u) << 8) | b[7]));
    ts = s.clock.last_ms;
    counter = s.clock.counter;
  }
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ts >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xff);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);

  std::string hex;
  hex.reserve(32);
  hex_encode(b, hex);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

}  // namespace qv
