// A node started from settings files in the fixture's folder, whose hosts all listen on one
// port of 127.0.0.1, for the tests that change those files and reload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvserver/tests/node/support/node_fixture.hpp"

namespace qv::test {

using Texts = std::vector<std::string>;
using States = std::vector<std::pair<std::string, std::string>>;

// Writes the file whole (through a temporary file and a rename), making its folders.
void write_file(const std::filesystem::path& path, const std::string& text);

// The threads of this process with that name.
std::size_t threads_named(const std::string& name);

class NodeFolderTest : public NodeTest {
 protected:
  // server.json with these host entries ("a" gives {"name":"a","root":"sites/a"}, "b:inactive"
  // adds "active": false) after the `extra` members.
  void write_server(const Texts& names, const std::string& extra = "") const;
  // sites/{name}/private/config/host.json: the domain, the fixture's port, then `extra` members.
  void write_host(const std::string& name, const std::string& domain, const std::string& extra = "") const;
  // Hosts a, c and b (in that order), each at "{name}.test": the files written and read.
  NodeSettings folder_settings() const;
  // The node over folder_settings(), started.
  std::shared_ptr<Node> start_folder() { return start(folder_settings()); }
  // Each host of the status with its state, in the status's order.
  States states(Node& node) const;
  // The whole answer to "GET /" for that domain.
  std::string answer(const std::string& domain) const;

  std::uint16_t port = free_port();
};

}  // namespace qv::test
