/*
 * Cuts a back end address at its last colon into host and port, as views into the caller's text,
 * which must outlive the result.
 */
#include "qvserver/src/proxy/proxy_route.hpp"

#include <charconv>

namespace qv {

std::optional<UpstreamAddress> split_upstream(std::string_view upstream) {
  const auto colon = upstream.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = upstream.substr(0, colon);
  std::string_view port_text = upstream.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // std::from_chars takes no plus sign, so one is dropped first: "+80" gives 80, while "++80" is
  // refused.
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0) return std::nullopt;
  return UpstreamAddress{host, port};
}

}  // namespace qv
