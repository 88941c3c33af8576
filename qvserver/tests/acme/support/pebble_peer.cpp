/*
 * Looks up a test's loopback address, probes for a running pebble and edits its DNS by posting
 * JSON with curl to the management port.
 */
#include "qvserver/tests/acme/support/pebble_peer.hpp"

#include <fstream>

#include "platform/socket.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv::test {

int loopback_n(const std::string& test) {
  // Read from the acme tests' folder whichever folder's tests ask.
  std::ifstream in(std::filesystem::path(QV_TESTS_DIR).parent_path() / "acme" / "loopback_addresses.json");
  // With exceptions off, a missing or damaged file parses to a discarded value, which is no
  // object, so the answer is 0.
  const Json j = Json::parse(in, nullptr, false);
  return j.is_object() ? j.value(test, 0) : 0;
}

bool pebble_running() {
  auto addr = platform::parse_socket_address("127.0.0.1:14000");
  return platform::Socket::connect_tcp(*addr, std::chrono::seconds(2)).has_value() &&
         std::filesystem::exists(pebble_dir / "test-root.pem");
}

// ASSERT_EQ leaves only this function: the calling test records the failure and goes on.
void set_dns(const std::string& host, const std::string& address) {
  const std::string body = address.empty() ? R"({"host":")" + host + R"("})"
                                           : R"({"host":")" + host + R"(","addresses":[")" + address + R"("]})";
  const std::string path = address.empty() ? "clear-a" : "add-a";
  // The response body is thrown away and -w prints the status, so the output is just the three
  // digits.
  const std::string code =
      run("curl -s -o /dev/null -w '%{http_code}' -X POST -d '" + body + "' http://127.0.0.1:8055/" + path);
  ASSERT_EQ(code, "200") << path << " " << host;
}

}  // namespace qv::test
