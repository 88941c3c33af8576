/*
 * Builds a throwaway directory tree that lasts as long as its object, and flattens problem lists
 * into strings.
 */
#include "node_folder.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace qv::testing {

namespace fs = std::filesystem;

NodeFolder::NodeFolder() {
  static std::atomic<int> counter{0};
  // The pid separates concurrent processes, the counter folders within one: qv-config-812-0, then
  // qv-config-812-1.
  dir_ = fs::temp_directory_path() /
         ("qv-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A reused pid can meet a killed run's leftovers.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Resolves symlinks; the folder must already exist.
  dir_ = fs::canonical(dir_);
}

NodeFolder::~NodeFolder() {
  // With an error code, a failed removal doesn't throw out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void NodeFolder::write(std::string_view rel, std::string_view text) const {
  // An absolute `rel` would replace dir_ altogether.
  const auto p = dir_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void NodeFolder::mkdir(std::string_view rel) const { fs::create_directories(dir_ / rel); }

void NodeFolder::host(std::string_view name, std::string_view host_json) const {
  write("sites/" + std::string(name) + "/private/config/host.json", host_json);
}

std::vector<std::string> lines(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) {
    out.push_back(std::string(p.severity == Severity::error ? "E " : "W ") + p.key + ": " + p.message);
  }
  return out;
}

}  // namespace qv::testing
