// One proxy route of a host: the path it serves, the back end's host:port and the time-out
// of the back end's reads (and of an upgraded tunnel's idle time). The settings read it from
// host.json; the reverse proxy forwards by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct ProxyRoute {
  std::string path;      // "/" or a plain path without a trailing "/"
  std::string upstream;  // host:port as check_backend_url gave it
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
};

// The host and port of an upstream ("host:port", "[v6]:port"; brackets taken off the host),
// or none when it has no port from 1 to 65535.
struct UpstreamAddress {
  std::string_view host;
  std::uint16_t port = 0;
};
std::optional<UpstreamAddress> split_upstream(std::string_view upstream);

}  // namespace qv
