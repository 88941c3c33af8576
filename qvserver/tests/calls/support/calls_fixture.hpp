// A host's page-call handler over a database of its own on the test cluster: the host's
// settings with a file, model, query, object and function resource, requests as a browser of
// the site sends them, and cookie jars that keep what the answers set.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "qvserver/src/calls/site_calls.hpp"
#include "qvserver/tests/conn/support/harness.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv::test {

// The cookies one browser holds.
struct Jar {
  std::map<std::string, std::string> cookies;
  // Keeps every Set-Cookie of the answer (a cleared one is dropped).
  void take(const Response& answer);
  std::string header() const;
};

std::string body_of(const Response& answer);
Json json_of(const Response& answer);
// The values of every header of that name (lower-case compare), in order.
std::vector<std::string> headers_named(const Response& answer, std::string_view name);
// The header names in order.
std::vector<std::string> header_names(const Response& answer);

// A request of the site's own page: POST /app?/execute/<name> with Origin, Host and JSON.
Request call_request(std::string_view name, const Json& data, const Jar* jar = nullptr);
RequestContext call_context(bool secure = false, platform::IpAddress client = platform::IpAddress::v4(127, 0, 0, 1));

// The host "site.test" with one page-call path, "/app".
HostSettings site_settings(const std::filesystem::path& root);

struct CallsTest : PgDatabaseTest {
  std::filesystem::path root;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<SiteCalls> calls;
  HostSettings settings;

  void SetUp() override;
  void TearDown() override;
  // Builds the handler from `settings`; with `pool` a pool of `connections` on the test database.
  void build(bool pool = true, std::size_t connections = 4);

  Response post(std::string_view name, const Json& data, Jar* jar = nullptr, bool secure = false,
                platform::IpAddress client = platform::IpAddress::v4(127, 0, 0, 1));
  // An account of the host; answers its id.
  std::int64_t account(const std::string& login, const std::string& password, const std::string& name,
                       std::optional<std::int64_t> tenant, const std::vector<std::string>& roles);
  void member(std::int64_t user, std::int64_t tenant, const std::vector<std::string>& roles);
  // Signs the jar in; the answer must be 200.
  Json sign_in(Jar& jar, const std::string& login, const std::string& password);
};

}  // namespace qv::test
