// A small server for the end-to-end tests of static files and the standard middlewares: serves
// one folder on 127.0.0.1 (a port the system picks), prints "PORT <n>" on standard output and
// runs until its standard input closes.
//
//   qv_static_test_server ROOT [--landing HOST=FOLDER] [--deny PATH] [--allow PATH=NETWORK]
//     [--rate N] [--security NAME=VALUE] [--cache PATH=SECONDS[,immutable]] [--challenge TOKEN=KEY]
//     [--redirect-port PORT]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/pipeline/static_route.hpp"

namespace {

// Splits at the first '=', so the value may contain more of them: "a=b=c" gives "a" and "b=c".
// Text without '=' ends the process with status 2, as main does for an unknown option, so callers
// get a pair or don't return.
std::pair<std::string, std::string> split_eq(const std::string& s) {
  const auto eq = s.find('=');
  if (eq == std::string::npos) {
    std::cerr << "expected NAME=VALUE, got " << s << "\n";
    std::exit(2);
  }
  return {s.substr(0, eq), s.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qv_static_test_server ROOT [options]\n";
    return 2;
  }
  std::map<std::string, std::filesystem::path> landings;
  std::vector<qv::AccessRule> access;
  std::vector<qv::CacheRule> cache;
  qv::Headers security;
  bool with_security = false;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint16_t> redirect_port;
  auto challenges = std::make_shared<qv::AcmeChallenges>();
  bool with_challenges = false;
  // Options come as flag and value pairs after ROOT; the `i + 1 < argc` test keeps argv[i + 1] in
  // range.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--landing") {
      auto [host, folder] = split_eq(value);
      // emplace keeps the first folder if the same host is given twice.
      landings.emplace(host, folder);
    } else if (flag == "--deny") {
      qv::AccessRule rule{value, {}};
      // Denying everyone takes both networks, since a /0 prefix covers only the addresses of its
      // own family.
      rule.lists.deny = {*qv::parse_ip_network("0.0.0.0/0"), *qv::parse_ip_network("::/0")};
      access.push_back(std::move(rule));
    } else if (flag == "--allow") {
      auto [path, net] = split_eq(value);
      qv::AccessRule rule{path, {}};
      rule.lists.allow = {*qv::parse_ip_network(net)};
      access.push_back(std::move(rule));
    } else if (flag == "--rate") {
      rate = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--security") {
      with_security = true;
      security.push_back(split_eq(value));
    } else if (flag == "--cache") {
      auto [path, rest] = split_eq(value);
      const bool immutable = rest.ends_with(",immutable");
      // stoull stops at the first character that isn't a digit, so "60,immutable" gives 60 without
      // cutting off the suffix first.
      cache.push_back({path, std::nullopt, std::stoull(rest), immutable});
    } else if (flag == "--challenge") {
      auto [token, key] = split_eq(value);
      // The responder made below shares this object. The pointer is set even when no challenge was
      // given, so a separate flag decides whether the responder is added.
      challenges->put(token, key);
      with_challenges = true;
    } else if (flag == "--redirect-port") {
      redirect_port = static_cast<std::uint16_t>(std::stoul(value));
    } else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }

  auto files = qv::static_files_for_host(argv[1], "", landings);
  if (!files) {
    std::cerr << "Error: " << files.error().one_line() << "\n";
    return 1;
  }
  qv::ServerConfig config = qv::default_server_config();
  // Port 0 lets the system pick a free port, so several servers can run at once; the real number
  // is known only after start.
  config.http = {*qv::platform::parse_socket_address("127.0.0.1:0")};
  config.workers = 4;
  // The order of the middlewares is set by the lines from here on, not by the order of the options
  // on the command line.
  if (with_challenges) config.middlewares.push_back(std::make_shared<qv::AcmeChallengeResponder>(challenges));
  if (redirect_port) config.middlewares.push_back(std::make_shared<qv::HttpsRedirect>(*redirect_port));
  if (!access.empty()) config.middlewares.push_back(std::make_shared<qv::AccessRules>(std::move(access)));
  if (rate) config.middlewares.push_back(std::make_shared<qv::RateLimit>(*rate));
  if (with_security)
    config.middlewares.push_back(std::make_shared<qv::SecurityHeaders>(security, true, true));
  if (!cache.empty()) config.middlewares.push_back(std::make_shared<qv::CacheRules>(std::move(cache)));

  qv::Server server(std::move(config), std::make_shared<qv::StaticFilesRoute>(*files));
  if (auto started = server.start(); !started) {
    std::cerr << "Error: " << started.error().one_line() << "\n";
    return 1;
  }
  // Printed only after a successful start, so whoever launched the process can take this line as
  // the sign that the port is bound.
  std::printf("PORT %u\n", static_cast<unsigned>(server.bound_addresses().front().address.port));
  // Standard output is normally fully buffered when it is a pipe; without the flush the line could
  // stay in the buffer while main blocks in read, and the launcher would wait for it in vain.
  std::fflush(stdout);
  char buf[256];
  // The bytes read are ignored. The loop ends at end of file or on an error, so the server also
  // stops when the process holding the other end of the pipe dies.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server.stop();
  return 0;
}
