// A small server for the proxy's end-to-end tests: proxy routes in front of static files, on
// one plain and one TLS listener of 127.0.0.1 (ports the system picks). Prints
// "PORTS <http> <https>" on standard output, logs to standard error, and runs until its
// standard input closes; then it stops, which also ends every open WebSocket.
//
//   qv_proxy_test_server ROOT PEM_OUT [--route PATH=HOST:PORT,TIMEOUT_MS]... [--workers N]
//
// PEM_OUT receives the self-signed certificate (for "localhost" and 127.0.0.1) the TLS
// listener serves.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/pipeline/static_route.hpp"
#include "qvserver/src/proxy/proxy.hpp"
#include "qvserver/src/tls/tls_config.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qv_proxy_test_server ROOT PEM_OUT [--route PATH=HOST:PORT,TIMEOUT_MS]... [--workers N]\n";
    return 2;
  }
  std::vector<qv::ProxyRoute> routes;
  std::uint64_t workers = 8;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--route") {
      const auto eq = value.find('=');
      const auto comma = value.rfind(',');
      if (eq == std::string::npos || comma == std::string::npos || comma < eq) {
        std::cerr << "expected PATH=HOST:PORT,TIMEOUT_MS, got " << value << "\n";
        return 2;
      }
      routes.push_back({value.substr(0, eq), value.substr(eq + 1, comma - eq - 1),
                        std::chrono::milliseconds(std::stol(value.substr(comma + 1)))});
    } else if (flag == "--workers") {
      workers = std::stoull(value);
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }
  auto files = qv::static_files_for_host(argv[1], "", {});
  auto self_signed = qv::self_signed_certificate({"localhost", "127.0.0.1"});
  if (!files || !self_signed) {
    std::cerr << "Error: " << (files ? self_signed.error() : files.error()).one_line() << "\n";
    return 1;
  }
  std::ofstream(argv[2]) << self_signed->cert_pem;

  qv::ServerConfig config = qv::default_server_config();
  config.http = {*qv::platform::parse_socket_address("127.0.0.1:0")};
  config.https = {*qv::platform::parse_socket_address("127.0.0.1:0")};
  config.https_redirect = false;
  config.tls = qv::TlsReady{self_signed->config};
  config.workers = workers;
  config.max_per_client = 256;
  config.upgrade_pump = qv::plain_upgrade_pump();
  config.tls_upgrade_pump = qv::tls_upgrade_pump();
  auto log = std::make_shared<qv::ConsoleLog>();
  config.log = log;
  qv::Server server(std::move(config), std::make_shared<qv::ProxyHandler>(
                                           std::move(routes), std::make_shared<qv::StaticFilesRoute>(*files), log));
  if (auto started = server.start(); !started) {
    std::cerr << "Error: " << started.error().one_line() << "\n";
    return 1;
  }
  const auto& bound = server.bound_addresses();
  std::printf("PORTS %u %u\n", static_cast<unsigned>(bound.at(0).address.port),
              static_cast<unsigned>(bound.at(1).address.port));
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server.stop();
  return 0;
}
