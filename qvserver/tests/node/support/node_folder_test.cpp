/*
 * Writes a server file and one settings file per host below the fixture's folder, loads them into
 * node settings, and reads back host states and answers. The hosts share one port, so the Host
 * header that answer() sends is what tells them apart.
 */
#include "qvserver/tests/node/support/node_folder_test.hpp"

#include <fstream>

#include "qvserver/src/node/node_status.hpp"

namespace qv::test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary file lies beside its target, so the rename stays on one file system and readers
  // see the old or the new text whole.
  const fs::path temp = path.string() + ".new";
  // The unnamed stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(temp) << text;
  fs::rename(temp, path);
}

std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // Linux cuts thread names to 15 characters, so a longer `name` never matches.
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

void NodeFolderTest::write_server(const Texts& names, const std::string& extra) const {
  std::string hosts;
  for (const auto& n : names) {
    if (!hosts.empty()) hosts += ",";
    // Only the colon counts, not the word after it: "b:inactive" gives the name "b" and
    // "active":false.
    const auto colon = n.find(':');
    const std::string name = n.substr(0, colon);
    hosts += R"({"name":")" + name + R"(","root":"sites/)" + name + "\"" +
             (colon != std::string::npos ? R"(,"active":false)" : "") + "}";
  }
  // `extra` stands right before "hosts", so when not empty it must end with a comma.
  write_file(dir.path / "server.json",
             R"({"schema":1,"node":{"id":"test-node-0001"},)" + extra + R"("hosts":[)" + hosts + "]}");
}

void NodeFolderTest::write_host(const std::string& name, const std::string& domain, const std::string& extra) const {
  // Here `extra` follows the "listen" object, so when not empty it must begin with a comma.
  write_file(dir.path / "sites" / name / "private" / "config" / "host.json",
             R"({"schema":1,"name":")" + name + R"(","domains":[")" + domain + R"("],"listen":{"http":["127.0.0.1:)" +
                 std::to_string(port) + R"("]})" + extra + "}");
}

NodeSettings NodeFolderTest::folder_settings() const {
  for (const auto* n : {"a", "b", "c"}) write_host(n, std::string(n) + ".test");
  write_server({"a", "c", "b"});
  auto loaded = load_server_config(dir.path / "server.json");
  EXPECT_TRUE(loaded) << (loaded ? "" : problem_display(loaded.error()[0]));
  return loaded ? std::move(*loaded) : NodeSettings{};
}

States NodeFolderTest::states(Node& node) const {
  States out;
  const Json status = *host_status_list(node);
  for (const auto& h : status["hosts"]) out.emplace_back(h["name"], h["state"]);
  return out;
}

std::string NodeFolderTest::answer(const std::string& domain) const {
  return get({platform::IpAddress::v4(127, 0, 0, 1), port}, get_request(domain));
}

}  // namespace qv::test
