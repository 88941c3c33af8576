/*
 * Draws random bytes from the kernel through one retrying loop; fill_random turns a failure of it
 * into an abort, and random_u64 builds its number on that.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qv::platform {

bool try_fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may give fewer bytes than asked, so the next round goes on behind them.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void fill_random(std::span<std::uint8_t> out) {
  if (!try_fill_random(out)) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_random(b);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace qv::platform
