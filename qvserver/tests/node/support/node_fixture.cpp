/*
 * Builds nodes over a fresh temporary folder, with hosts that answer through a wrapper around one
 * shared test handler. A test takes settings() and host(), changes them as needed and passes them
 * to start(), which goes through make_node(). Hosts listen on port 0, so the real address is known
 * only once the node runs; bound() reads it and get() sends a raw request there.
 */
#include "qvserver/tests/node/support/node_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "qvserver/tests/support/event_wait.hpp"

namespace qv::test {

TempDir::TempDir() {
  // mkdtemp rewrites the X's in place, so it needs this writable string, and `path` is taken only
  // after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-node-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures instead of throwing, which would end the process from
  // a destructor.
  std::filesystem::remove_all(path, ec);
}

Response NamedHandler::handle(const Request& request, const RequestContext& context) {
  if (request.path == "/") return build_response(200, "text/plain", context.host);
  return inner_->handle(request, context);
}

void FailingNames::set(std::vector<std::string> names, std::string message) {
  std::lock_guard lock(mu_);
  // Replaces the earlier names rather than adding to them; the single lock keeps names and message
  // a matching pair.
  names_ = std::move(names);
  message_ = std::move(message);
}

std::optional<std::string> FailingNames::failure(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) return std::nullopt;
  return message_;
}

NodeSettings NodeTest::settings() const {
  NodeSettings s;
  s.config_file = dir.path / "server.json";
  s.server_root = dir.path;
  s.logs.folder = dir.path / "logs";
  s.node_id = "test-node-0001";
  s.defaults.workers = 4;
  s.defaults.queue = 16;
  return s;
}

HostSettings NodeTest::host(std::string name, std::vector<std::string> domains, bool is_default) const {
  HostSettings h;
  h.name = std::move(name);
  h.root = dir.path;
  h.domains = std::move(domains);
  h.http = {platform::SocketAddress{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  h.is_default = is_default;
  h.workers = 4;
  h.queue = 16;
  return h;
}

std::shared_ptr<Node> NodeTest::make_node(NodeSettings s) {
  auto node = open_node_store(std::move(s), log);
  node->job_cgroup = jobs_cgroup.path;
  auto inner = handler;
  // The captures are shared_ptr copies, not `this`, so the factory stays valid if the node
  // outlives the fixture. The names are looked up on each call, so a set() made after make_node()
  // still counts.
  node->host_handler_factory = [inner, failing = failing](const HostSettings& h) -> Result<std::shared_ptr<RouteHandler>> {
    if (auto message = failing->failure(h.name)) return fail(std::move(*message));
    return std::make_shared<NamedHandler>(inner);
  };
  return node;
}

std::shared_ptr<Node> NodeTest::start(NodeSettings s) {
  auto node = make_node(std::move(s));
  auto started = start_node(*node);
  EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
  return node;
}

platform::SocketAddress NodeTest::bound(Node& node) const {
  return node.with_running([](RunningNode* r) {
    // A null or listener-less node fails the expectation and gives a default address, without
    // being dereferenced.
    EXPECT_TRUE(r && !r->listeners.empty());
    return r && !r->listeners.empty() ? r->listeners.begin()->second->address() : platform::SocketAddress{};
  });
}

std::string NodeTest::get(const platform::SocketAddress& to, const std::string& request) const {
  RawClient c(to);
  c.send(request);
  return c.read_all();
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    // The time is checked only after a failed look, so a sleep that passes the deadline is still
    // followed by one last look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::uint16_t free_port() {
  auto s = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  EXPECT_TRUE(s);
  return s ? s->local_address()->port : 0;
}

std::string get_request(const std::string& host, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

}  // namespace qv::test
