/*
 * Runs check_backend_url over a table of URLs and folds each result, accepted or refused, into one
 * string to compare.
 */
#include "qvserver/src/proxy/backend_url.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(BackendUrl, Table) {
  const std::string https = "must start with http:// (a back end close by; https isn't supported)";
  const std::string port = "must name a port, e.g. http://127.0.0.1:3101";
  // Also the answer for port 0 or 65536, an empty host and the host a_b.
  const std::string path = "must be http://host:port, with no path";
  const std::pair<const char*, std::string> cases[] = {
      {"http://127.0.0.1:3101", "=127.0.0.1:3101"},
      {"http://127.0.0.1:3101/", "=127.0.0.1:3101"},
      {"http://[::1]:8080", "=[::1]:8080"},
      {"http://app.local:+80", "=app.local:+80"},
      {"https://127.0.0.1:3101", https},
      {"HTTP://127.0.0.1:3101", https},
      {"http://localhost", port},
      {"http://h:0", path},
      {"http://h:65536", path},
      {"http://h:80/x", path},
      {"http://a_b:80", path},
      {"http://:80", path},
  };
  for (const auto& [text, outcome] : cases) {
    // The "=" marks an accepted URL, so a returned host and port can't pass for an error text.
    const auto r = check_backend_url(text);
    EXPECT_EQ(r ? "=" + *r : r.error(), outcome) << text;
  }
}

}  // namespace
}  // namespace qv
