// The static-file handler alone: answering GET for a 1 KiB and a 100 KiB file (path checks,
// canonicalisation, variant probe, open and validators), then the same with the body read
// through an 8 KiB buffer as the answer writer would.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qvserver/src/http/static_files.hpp"

namespace {
namespace fs = std::filesystem;

// A temporary site folder with the handler that serves it. Both files are written before the
// handler is made, and the destructor removes the folder through an error code, so a failed
// removal doesn't throw.
struct Site {
  Site() {
    // mkdtemp writes the chosen name over the XXXXXX in place, so root takes the string only after
    // the call.
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-site-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    write("assets/small.js", 1024);
    write("assets/large.js", 100 * 1024);
    files = *qv::new_static_files(root);
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, std::size_t size) const {
    fs::create_directories((root / rel).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // write returns.
    std::ofstream(root / rel, std::ios::binary) << std::string(size, 'x');
  }
  fs::path root;
  std::shared_ptr<qv::StaticFiles> files;
};

Site& site() {
  static Site s;
  return s;
}

qv::Request request_for(const char* path) {
  qv::Request r;
  r.method = "GET";
  r.path = path;
  // The request offers three encodings, but Site writes only the plain files, so there is no
  // stored variant to find.
  r.headers = {{"host", "bench.example"}, {"accept-encoding", "gzip, deflate, br"}, {"user-agent", "bench"}};
  return r;
}

void serve(benchmark::State& state, const char* path, bool read_body) {
  const qv::Request req = request_for(path);
  char buf[8192];
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qv::Response r = site().files->serve(req);
    if (read_body) {
      // std::get throws if the answer holds no file body, so a failed answer can't pass as a fast
      // read.
      auto& body = std::get<qv::FileBody>(r.body);
      std::uint64_t left = body.length;
      // The 100 KiB file takes 12 full reads and one of 4,096 bytes (102,400 = 12 × 8,192 +
      // 4,096). An error or an early end of file leaves the loop instead of spinning.
      while (left > 0) {
        const auto n = ::read(body.file.get(), buf, std::min<std::uint64_t>(left, sizeof buf));
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
        bytes += static_cast<std::uint64_t>(n);
      }
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_StaticHandler_1KiB(benchmark::State& s) {
  serve(s, "/assets/small.js", false);
}
void BM_StaticHandler_100KiB(benchmark::State& s) {
  serve(s, "/assets/large.js", false);
}
void BM_StaticHandlerAndRead_1KiB(benchmark::State& s) {
  serve(s, "/assets/small.js", true);
}
void BM_StaticHandlerAndRead_100KiB(benchmark::State& s) {
  serve(s, "/assets/large.js", true);
}
BENCHMARK(BM_StaticHandler_1KiB);
BENCHMARK(BM_StaticHandler_100KiB);
BENCHMARK(BM_StaticHandlerAndRead_1KiB);
BENCHMARK(BM_StaticHandlerAndRead_100KiB);

}  // namespace

BENCHMARK_MAIN();
