// A node folder made in a temporary place for the configuration tests: server.json, the
// hosts' own files, and a node store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/config/node_settings.hpp"

namespace qv::testing {

class NodeFolder {
 public:
  NodeFolder();
  ~NodeFolder();
  NodeFolder(const NodeFolder&) = delete;
  NodeFolder& operator=(const NodeFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // Writes `text` to the file at `rel` below the folder, making its folders.
  void write(std::string_view rel, std::string_view text) const;
  void mkdir(std::string_view rel) const;
  // Writes sites/<name>/private/config/host.json.
  void host(std::string_view name, std::string_view host_json) const;
  [[nodiscard]] std::filesystem::path server_json() const { return dir_ / "server.json"; }
  [[nodiscard]] std::expected<NodeSettings, std::vector<Problem>> load() const {
    return load_server_config(server_json());
  }

 private:
  std::filesystem::path dir_;
};

// Each problem as "E key: message" or "W key: message".
std::vector<std::string> lines(const std::vector<Problem>& problems);

}  // namespace qv::testing
