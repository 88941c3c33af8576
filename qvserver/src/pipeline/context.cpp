#include "qvserver/src/pipeline/context.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/random.hpp"

namespace qv {

namespace {

// The process's RequestIdClock as one word, the millisecond above the 12-bit counter, so that
// every thread steps it with a compare-exchange and none waits on a lock. Each step makes the
// word strictly larger, so the word's order of changes is the IDs' order.
constexpr unsigned kCounterBits = 12;
constexpr std::uint64_t kCounterMask = (std::uint64_t{1} << kCounterBits) - 1;

std::atomic<std::uint64_t> id_clock_word{0};

RequestIdClock step_id_clock(std::uint64_t now_ms, std::uint16_t random_start) {
  std::uint64_t seen = id_clock_word.load(std::memory_order_relaxed);
  for (;;) {
    RequestIdClock clock{seen >> kCounterBits, static_cast<std::uint16_t>(seen & kCounterMask)};
    clock.advance(now_ms, random_start);
    const std::uint64_t next = (clock.last_ms << kCounterBits) | clock.counter;
    if (id_clock_word.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed))
      return clock;
  }
}

// Random bytes drawn from the system source in bulk, one buffer per thread, so an ID costs
// no system call most of the time.
class RandomPool {
 public:
  // Fills `out` from the pool; false (and `out` untouched) when a refill failed.
  bool take(std::span<std::uint8_t> out) {
    if (buf_.size() - used_ < out.size()) {
      used_ = buf_.size();
      if (!platform::try_fill_random(buf_)) return false;
      used_ = 0;
    }
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    // Bytes handed out are not kept.
    std::fill_n(buf_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), std::uint8_t{0});
    used_ += out.size();
    return true;
  }

 private:
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t used_ = buf_.size();
};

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
  thread_local RandomPool pool;
  if (!pool.take(std::span(b).subspan(6, 10))) std::fill(b.begin() + 6, b.end(), 0);

  const RequestIdClock clock = step_id_clock(now_ms, static_cast<std::uint16_t>(((b[6] & 7u) << 8) | b[7]));
  const std::uint64_t ts = clock.last_ms;
  const std::uint16_t counter = clock.counter;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ts >> (8 * (5 - i)));
  b[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  b[7] = static_cast<std::uint8_t>(counter & 0xff);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a '-'
    out[at++] = kDigits[b[i] >> 4];
    out[at++] = kDigits[b[i] & 0xf];
  }
  return out;
}

}  // namespace qv
