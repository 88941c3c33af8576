#include "qvserver/tests/node/support/site_folder_test.hpp"

#include <algorithm>

#include "qvserver/src/node/node_status.hpp"

namespace qv::test {

std::shared_ptr<Node> SiteFolderTest::start_sites(const Texts& hosts, bool shared) {
  write_host("a", "a.test");
  write_host("r", "r.test", R"(,"workers":0)");
  write_server(hosts, shared
                          ? R"("defaults":{"listen":{"http":["127.0.0.1:)" + std::to_string(port) + R"("]}},)"
                          : std::string());
  auto loaded = load_server_config(dir.path / "server.json");
  EXPECT_TRUE(loaded) << (loaded ? "" : problem_display(loaded.error()[0]));
  auto node = make_node(loaded ? std::move(*loaded) : NodeSettings{});
  node->host_handler_factory = [failing =
                                    failing](const HostSettings& h) -> Result<std::shared_ptr<RouteHandler>> {
    if (auto message = failing->failure(h.name)) return fail(std::move(*message));
    return static_host_handler(h);
  };
  auto started = start_node(*node);
  EXPECT_TRUE(started) << (started ? "" : started.error().one_line());
  return node;
}

std::filesystem::path SiteFolderTest::site(const std::string& name) const {
  return dir.path / "sites" / name;
}

std::vector<std::string> SiteFolderTest::rows(Node& node) const {
  std::vector<std::string> out;
  auto listed = list_sites(*node.store);
  EXPECT_TRUE(listed);
  if (listed)
    for (const auto& row : *listed) out.push_back(row.name);
  return out;
}

bool SiteFolderTest::knows(Node& node, const std::string& name) const {
  const auto in_states = states(node);
  if (std::any_of(in_states.begin(), in_states.end(), [&](const auto& s) { return s.first == name; }))
    return true;
  return node.with_running(
      [&](RunningNode* r) { return r != nullptr && (r->failed.contains(name) || r->hosts.contains(name)); });
}

}  // namespace qv::test
