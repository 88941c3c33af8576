// A Server answering every request with the same small body, for load tests (bench/serve.sh);
// given a folder, it serves that folder's files instead, with the console's request lines on
// standard error and the per-client limit raised (bench/static.sh at 64 connections).
// Usage: fixed_answer_server [workers] [folder]   prints "listening <address>" and runs until
// SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/pipeline/static_route.hpp"

namespace {

class FixedAnswer final : public qv::RouteHandler {
 public:
  qv::Response handle(const qv::Request&, const qv::RequestContext&) override {
    return qv::build_response(200, "text/plain", "hello world\n");
  }
};

// Access logging off, as on the other side of the comparison.
class NoLog final : public qv::EventLog {
 public:
  void message(std::string_view) override {}
  void event(const qv::LogEvent&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

  qv::ServerConfig config = qv::default_server_config();
  config.http = {*qv::platform::parse_socket_address("127.0.0.1:0")};
  config.workers = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  config.queue = 1024;
  config.max_per_client = 100000;
  config.max_requests = 1000000;
  std::shared_ptr<qv::RouteHandler> handler = std::make_shared<FixedAnswer>();
  config.log = std::make_shared<NoLog>();
  if (argc > 2) {  // a folder: its files, logged and limited like single-site mode but for the limit
    auto files = qv::new_static_files(argv[2]);
    if (!files) {
      std::fprintf(stderr, "Error: %s\n", files.error().one_line().c_str());
      return 1;
    }
    handler = std::make_shared<qv::StaticFilesRoute>(*files);
    config.log = std::make_shared<qv::ConsoleLog>();
    config.max_requests = qv::default_server_config().max_requests;
  }
  qv::Server server(std::move(config), std::move(handler));
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "Error: %s\n", started.error().one_line().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.bound_addresses().at(0).address.to_string().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
