// One proxy route of a host: the path it serves, the back end's host:port and the time-out
// of the back end's reads (and of an upgraded tunnel's idle time). The settings read it from
// host.json; the reverse proxy forwards by it.
#pragma once

#include <chrono>
#include <string>

namespace qv {

struct ProxyRoute {
  std::string path;      // "/" or a plain path without a trailing "/"
  std::string upstream;  // host:port as check_backend_url gave it
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
};

}  // namespace qv
