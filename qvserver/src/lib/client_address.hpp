// The one fold of client addresses: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as the
// IPv4 address it maps, so a client is the same client whichever way it reached a listener.
// Throttles, rate limits, access lists and forwarded-for headers all fold through this.
#pragma once

#include "platform/socket.hpp"

namespace qv {

// True for an IPv6 address whose first 80 bits are zero and next 16 bits one.
bool is_v4_mapped(const platform::IpAddress& address);

// The IPv4 address in the last 32 bits of a mapped address; any other address as it is.
platform::IpAddress fold_client_address(const platform::IpAddress& address);

}  // namespace qv
