// IP networks and the allow/deny access test.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/socket.hpp"

namespace qv {

// One access-list entry: an address and how many of its leading bits count.
struct IpNetwork {
  platform::IpAddress address;  // family and 4 or 16 bytes, network byte order
  std::uint8_t prefix_length = 0;
  bool operator==(const IpNetwork&) const = default;
};

struct AccessLists {
  std::vector<IpNetwork> allow;
  std::vector<IpNetwork> deny;
};

// True when no deny entry matches and the allow list is empty or one of its entries matches.
// IPv4-mapped IPv6 clients are tested as IPv4.
bool ip_network_contains(const AccessLists& lists, const platform::IpAddress& client);

// "10.0.0.0/8", "2001:db8::/32", "10.0.0.1" (a full-length prefix); none for anything else.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

}  // namespace qv
