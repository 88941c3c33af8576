#include "qvserver/src/http/ip_network.hpp"

#include <cctype>

#include "qvserver/src/lib/client_address.hpp"

namespace qv {

namespace {

using platform::IpAddress;

bool prefix_equal(const IpAddress& a, const IpAddress& b, unsigned bits) {
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool matches(const IpNetwork& entry, const IpAddress& tested) {
  if (entry.address.family != tested.family) return false;
  if (entry.prefix_length == 0) return true;
  unsigned bits = entry.prefix_length;
  if (tested.is_v4() && bits > 32) {
    // An IPv4-mapped network keeps its prefix as written in the 128-bit form: 128 means
    // all 32 bits, 97 to 127 the first 1 to 31 bits.
    bits -= 96;  // parse_ip_network keeps only 97 to 128 for such networks
  }
  return prefix_equal(entry.address, tested, bits);
}

bool any_match(const std::vector<IpNetwork>& list, const IpAddress& tested) {
  for (const auto& e : list)
    if (matches(e, tested)) return true;
  return false;
}

}  // namespace

bool ip_network_contains(const AccessLists& lists, const IpAddress& client) {
  const IpAddress tested = fold_client_address(client);
  if (any_match(lists.deny, tested)) return false;
  return lists.allow.empty() || any_match(lists.allow, tested);
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  const auto slash = text.find('/');
  const std::string_view addr_part = text.substr(0, slash);
  auto addr = platform::parse_ip_address(addr_part);
  if (!addr) return std::nullopt;
  const unsigned max = addr->is_v4() ? 32 : 128;
  unsigned prefix = max;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.starts_with('+')) p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > max) return std::nullopt;
    }
    prefix = value;
  }
  // An IPv4-mapped network whose prefix ends inside the first 96 bits names no IPv4 network:
  // refused, so that a setting never quietly means something else.
  if (is_v4_mapped(*addr) && prefix <= 96) return std::nullopt;
  IpNetwork net;
  net.address = fold_client_address(*addr);
  net.prefix_length = static_cast<std::uint8_t>(prefix);
  return net;
}

}  // namespace qv
