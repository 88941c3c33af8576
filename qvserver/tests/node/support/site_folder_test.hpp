// A running node for the site creation tests: server.json with a running host "a", an
// inactive "b" and a rejected "r" (its host.json has an error), all on one port of 127.0.0.1
// that is also the node's shared address; the hosts serve their static files unless named to
// fail.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvserver/src/store/node_store.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"

namespace qv::test {

class SiteFolderTest : public NodeFolderTest {
 protected:
  // `hosts` as for write_server; with `shared` the node's defaults listen on the fixture's port.
  std::shared_ptr<Node> start_sites(const Texts& hosts = {"a", "b:inactive", "r"}, bool shared = true);
  // The folder a site of that name gets.
  std::filesystem::path site(const std::string& name) const;
  // The names of the node store's sites table.
  std::vector<std::string> rows(Node& node) const;
  // Whether the running node knows the host: in its status or its failed-host table.
  bool knows(Node& node, const std::string& name) const;
};

}  // namespace qv::test
