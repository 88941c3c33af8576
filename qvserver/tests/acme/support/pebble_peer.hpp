// The shared pebble of the test peers, as the tests that run orders against it reach it: its
// folder and directory, whether it runs, the loopback address each test registers its names
// to, and its DNS (pebble-challtestsrv).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qv::test {

inline const std::filesystem::path pebble_dir = "/tmp/qv-test-peers/pebble";
inline const std::string pebble_directory = "https://localhost:14000/dir";

// The last byte N of the test's own 127.0.0.N (qvserver/tests/acme/loopback_addresses.json); 0
// when the list doesn't name it.
int loopback_n(const std::string& test);

// Whether pebble answers on 127.0.0.1:14000 and its test root is there.
bool pebble_running();

#define REQUIRE_PEBBLE()                                                                              \
  ASSERT_TRUE(::qv::test::pebble_running()) << "pebble is not running on 127.0.0.1:14000; start it " \
                                               "with scripts/start-test-peers.sh"

// Registers (or, with no address, removes) a name in pebble's DNS.
void set_dns(const std::string& host, const std::string& address);

// Runs a shell command and answers its standard output (each test program has one).
std::string run(const std::string& command);

}  // namespace qv::test
