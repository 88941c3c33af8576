/*
 * Tests the first twelve bytes for the mapped prefix, then rebuilds a plain IPv4 address from the
 * last four.
 */
#include "qvserver/src/lib/client_address.hpp"

namespace qv {

bool is_v4_mapped(const platform::IpAddress& address) {
  // Refusing IPv4 here makes folding an already folded address harmless.
  if (address.is_v4()) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

platform::IpAddress fold_client_address(const platform::IpAddress& address) {
  if (!is_v4_mapped(address)) return address;
  const auto& b = address.bytes;
  return platform::IpAddress::v4(b[12], b[13], b[14], b[15]);
}

}  // namespace qv
