// What the node tests share: a fresh folder, a node over settings made in the test whose hosts
// answer through a test handler, and the address its first listener is bound to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/test_cgroup.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/tests/conn/support/harness.hpp"
#include "qvserver/tests/conn/support/test_handler.hpp"

namespace qv::test {

// A new folder below the system's temporary folder, removed with everything in it.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// "/" answers "{host name}" (the request context's host); every other path goes to the
// connection tests' handler (/slow?N, /gate, ...).
class NamedHandler final : public RouteHandler {
 public:
  explicit NamedHandler(std::shared_ptr<TestHandler> inner) : inner_(std::move(inner)) {}
  Response handle(const Request& request, const RequestContext& context) override;

 private:
  std::shared_ptr<TestHandler> inner_;
};

// Names of hosts whose handler can't be made: a start of such a host fails with `message`.
class FailingNames {
 public:
  void set(std::vector<std::string> names, std::string message = "made to fail");
  // The failure of that host's start, if it is to fail.
  std::optional<std::string> failure(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::string message_;
};

class NodeTest : public ::testing::Test {
 protected:
  // Node settings with the fixture's folder as server root and an explicit node ID.
  NodeSettings settings() const;
  // A plain host on 127.0.0.1:0 with the fixture's folder as root.
  HostSettings host(std::string name, std::vector<std::string> domains, bool is_default = false) const;
  // The node over `s`, its hosts answering through NamedHandler (those named in `failing`
  // fail their start); not started.
  std::shared_ptr<Node> make_node(NodeSettings s);
  // make_node and start_node, which must succeed.
  std::shared_ptr<Node> start(NodeSettings s);
  // The bound address of the node's first listener (in key order).
  platform::SocketAddress bound(Node& node) const;
  // A request's whole answer on a fresh connection.
  std::string get(const platform::SocketAddress& to, const std::string& request) const;

  TempDir dir;
  test_support::TestCgroup jobs_cgroup;  // where the fixture's nodes keep their programs' jobs
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::shared_ptr<FailingNames> failing = std::make_shared<FailingNames>();
};

// Looks at `done` every few milliseconds until it holds, for at most `kEventWait`; answers the
// last look.
bool eventually(const std::function<bool()>& done);

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// "GET {path} HTTP/1.1" with that Host and Connection: close.
std::string get_request(const std::string& host, const std::string& path = "/");

}  // namespace qv::test
