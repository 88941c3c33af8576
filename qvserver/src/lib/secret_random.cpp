/*
 * Draws secrets from the system random source and compares them. The hexadecimal and the alphabet
 * forms get their bytes from one filling function, which aborts rather than return without them,
 * so callers need no error path.
 */
#include "qvserver/src/lib/secret_random.hpp"

#include <algorithm>
#include <array>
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

std::string unbiased_chars(std::string_view alphabet, std::size_t count,
                           const std::function<std::uint8_t()>& next_byte) {
  const std::size_t size = alphabet.size();
  if (size == 0 || size > 256) {
    std::fputs("fatal: an alphabet of 1 to 256 characters\n", stderr);
    std::abort();
  }
  // For 62 characters the limit is 248: bytes 248 to 255 are drawn again, as they would give the
  // first eight characters five chances in 256 against four for the rest.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(size);
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    const unsigned b = next_byte();
    if (b < limit) out.push_back(alphabet[b % size]);
  }
  return out;
}

std::string random_chars(std::string_view alphabet, std::size_t count) {
  std::array<std::uint8_t, 64> pool{};
  // Starting as used up makes the first request fill the pool.
  std::size_t used = pool.size();
  std::string out = unbiased_chars(alphabet, count, [&]() -> std::uint8_t {
    if (used == pool.size()) {
      draw_secret_bytes(pool);
      used = 0;
    }
    return pool[used++];
  });
  std::fill(pool.begin(), pool.end(), std::uint8_t{0});
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  // Differences were gathered by OR, so the loop ran to the end wherever the first one lay.
  return diff == 0;
}

}  // namespace qv
