// The site checker's http_get, timed: each address once (the first https fetch builds the TLS
// configuration) and then COUNT times more. A COUNT of 0 fetches nothing, as the baseline of a
// peak-memory comparison. Every fetch must answer 200.
//   jix_site_fetch_bench ROOTS.pem COUNT ADDRESS...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "jix-worker/src/web/http_client.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOTS.pem COUNT ADDRESS...\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  jix::set_site_test_roots({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  const int count = std::atoi(argv[2]);
  if (count == 0) return 0;
  for (int a = 3; a < argc; ++a) {
    auto address = jix::parse_web_address(argv[a]);
    if (!address) return 2;
    const bool icon = std::string(argv[a]).find("icon") != std::string::npos;
    auto fetch = [&] {
      auto answer = icon ? jix::http_get(*address, jix::kIconAccept, jix::kIconMaxBody, false,
                                         std::chrono::steady_clock::now() + std::chrono::seconds(15))
                         : jix::http_get(*address, jix::kPageAccept, jix::kPageMaxBody, true,
                                         std::chrono::steady_clock::now() + std::chrono::seconds(15));
      if (!answer || answer->status != 200) {
        std::fprintf(stderr, "%s: %s\n", argv[a], answer ? "not 200" : answer.error().c_str());
        std::exit(1);
      }
    };
    const auto t0 = std::chrono::steady_clock::now();
    fetch();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) fetch();
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("%s first_ms=%.3f mean_ms=%.3f\n", argv[a], std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count() / count);
  }
  return 0;
}
