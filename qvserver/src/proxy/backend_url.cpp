/*
 * Cuts a back end's address down to its host:port part, taking off the scheme and one closing
 * slash. The host is held to a set of characters and the port to 1 to 65535.
 */
#include "qvserver/src/proxy/backend_url.hpp"

namespace qv {

std::expected<std::string, std::string> check_backend_url(std::string_view text) {
  if (!text.starts_with("http://")) {
    return std::unexpected("must start with http:// (a back end close by; https isn't supported)");
  }
  std::string_view rest = text.substr(7);
  if (text.ends_with("/") && !rest.empty()) rest.remove_suffix(1);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("must name a port, e.g. http://127.0.0.1:3101");
  }
  const auto host = rest.substr(0, colon);
  auto port = rest.substr(colon + 1);
  const std::string bad = "must be http://host:port, with no path";
  if (host.empty()) return std::unexpected(bad);
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::unexpected(bad);
  }
  if (port.starts_with('+')) port.remove_prefix(1);
  // Five digits at most keep `value` at 99999 or less, so it can't overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return std::unexpected(bad);
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::unexpected(bad);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::unexpected(bad);
  return std::string(rest);
}

}  // namespace qv
