#include "qvserver/src/lib/secret_random.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/random.hpp"
#include "qv-worker/src/lib/hex.hpp"

namespace qv {

void draw_secret_bytes(std::span<std::uint8_t> out) {
  if (platform::try_fill_random(out)) return;
  std::fputs("fatal: system randomness\n", stderr);
  std::abort();
}

std::string random_hex_secret(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  draw_secret_bytes(raw);
  return to_hex(raw);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace qv
