// The node's ID: explicit in server.json, or made once and kept in <server_root>/node-id.
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/random.hpp"
#include "qvserver/src/config/node_settings.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

bool is_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view s) {
  // A valid ID is ASCII, so only ASCII white space and the common Unicode spaces need going.
  auto space_len_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) return 2;
    if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE2\x80\xAF")) return 3;
    return 0;
  };
  while (const auto n = space_len_front(s)) s.remove_prefix(n);
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      s.remove_suffix(1);
    } else if (s.ends_with("\xC2\xA0") || s.ends_with("\xC2\x85")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

Result<std::string> read_node_id(const NodeSettings& settings) {
  if (settings.node_id) return *settings.node_id;
  const fs::path file = settings.server_root / "node-id";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto id = trim_space(content);
      if (is_id(id)) return std::string(id);
    }
  }
  std::array<std::uint8_t, 16> b{};
  platform::fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  const std::string id(text, 36);
  // Written beside the file and renamed over it, so a crash never leaves half an ID.
  const fs::path temp = settings.server_root / ("node-id.tmp-" + std::to_string(platform::random_u64()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      return fail(Error(std::error_code(errno, std::generic_category()).message())
                      .wrap("can't write " + file.string()));
    }
    out << id << '\n';
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return fail("can't write " + file.string());
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(Error(ec.message()).wrap("can't write " + file.string()));
  }
  return id;
}

}  // namespace qv
