// Runs a node in process from a settings file and, on request, reloads it while one host's
// host.json changes, for bench/node_reload.sh.
// Usage: node_reload_driver <server.json> <host.json to change> <seconds> <interval ms>
// Prints "ready" once the node runs. Each line "go" on standard input starts a round: for the
// given seconds, every interval, host.json gains or loses a "workers" member and the node is
// reloaded; then it prints "reloads N unexpected M" (M: results other than one restart). Ends
// at the end of its input.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/reload.hpp"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_whole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  std::ofstream(temp) << text;
  std::rename(temp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <server.json> <host.json> <seconds> <interval ms>\n", argv[0]);
    return 2;
  }
  const std::string host_file = argv[2];
  const auto seconds = std::chrono::seconds(std::stoi(argv[3]));
  const auto interval = std::chrono::milliseconds(std::stoi(argv[4]));
  auto settings = qv::load_server_config(argv[1]);
  if (!settings) {
    for (const auto& p : settings.error()) std::fprintf(stderr, "%s\n", qv::problem_display(p).c_str());
    return 1;
  }
  auto id = qv::read_node_id(*settings);
  auto log = qv::start_logger(settings->logs, id ? *id : "bench", false);
  if (!log) return 1;
  auto node = qv::open_node_store(std::move(*settings), *log);
  if (auto started = qv::start_node(*node); !started) {
    std::fprintf(stderr, "%s\n", started.error().one_line().c_str());
    return 1;
  }
  // The host.json as written, and the same with one member more: every reload restarts it.
  const std::string plain = read_all(host_file);
  const std::string more = plain.substr(0, plain.rfind('}')) + ",\"description\":\"changed\"}";
  std::cout << "ready" << std::endl;
  std::string line;
  bool changed = false;
  while (std::getline(std::cin, line)) {
    if (line != "go") continue;
    int reloads = 0;
    int unexpected = 0;
    const auto end = std::chrono::steady_clock::now() + seconds;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      changed = !changed;
      write_whole(host_file, changed ? more : plain);
      const qv::ReloadResult r = qv::reload_node(*node);
      ++reloads;
      if (!r.applied || r.actions.size() != 1 || !r.actions[0].ends_with(": restarted with its new configuration")) {
        ++unexpected;
        std::fprintf(stderr, "unexpected: %s\n", qv::reload_result_json(r).dump().c_str());
      }
      next += interval;
      std::this_thread::sleep_until(next);
    }
    std::cout << "reloads " << reloads << " unexpected " << unexpected << std::endl;
  }
  (void)qv::stop_node(*node);
  (*log)->stop();
  return 0;
}
