// The node's ID: explicit in server.json, or made once and kept in <server_root>/node-id.
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/file_write.hpp"
#include "platform/random.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/config/text_rules.hpp"

namespace qv {

namespace fs = std::filesystem;

// The 36-character UUID that `read_node_id` makes passes this test, so a kept ID is recognised
// when read back.
bool is_node_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> read_node_id(const NodeSettings& settings) {
  if (settings.node_id) return *settings.node_id;
  const fs::path file = settings.server_root / "node-id";
  if (const auto content = read_file_bytes(file)) {
    // The file ends in a newline, which `is_node_id` would refuse; without the trim a new ID would
    // be made on each call. Content that fails the test falls through and is replaced.
    const auto id = trim_unicode_space(*content);
    if (is_node_id(id)) return std::string(id);
  }
  std::array<std::uint8_t, 16> b{};
  if (!platform::try_fill_random(b)) return fail("no system randomness");
  // Sets the version (4) and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  const std::string id(text, 36);
  // Written beside the file and renamed over it, so a crash never leaves half an ID.
  if (auto w = platform::write_file_replacing(file, id + "\n", 0644); !w) {
    return fail(Error(w.error().message()).wrap("can't write " + file.string()));
  }
  return id;
}

}  // namespace qv
