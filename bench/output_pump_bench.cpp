// The supervisor's output pump: a child writing 200 MiB to its standard error through the
// supervisor into the day's file, against the same child piped into `cat > file`. Reports
// MB/s for each; the pump should keep up with cat, or the program stalls on a full pipe.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t total = 200ull << 20;

fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "qv-pump-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void wait_for_size(const fs::path& file) {
  std::error_code ec;
  while (fs::file_size(file, ec) < total || ec) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void supervisor_pump(benchmark::State& state) {
  for (auto _ : state) {
    const auto folder = fresh_folder();
    const auto start = Clock::now();
    auto sup = qv::start_supervisor(
        "bench", qv::ProgramSpec{"sh", {"-c", "head -c " + std::to_string(total) + " /dev/zero >&2; sleep 600"}, folder},
        folder, nullptr, "process", nullptr);
    if (!sup) std::abort();
    wait_for_size(folder / ("process-bench-" + qv::format_utc_time(std::chrono::system_clock::now()).date + ".log"));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["MB/s"] = static_cast<double>(total) / 1e6 / seconds;
    qv::join_supervisor(*sup);
    fs::remove_all(folder);
  }
}

void cat_pipe(benchmark::State& state) {
  for (auto _ : state) {
    const auto folder = fresh_folder();
    const auto start = Clock::now();
    qv::platform::ProcessSpec what{"sh", {"-c", "head -c " + std::to_string(total) + " /dev/zero | cat > out"}, folder,
                                   {"PATH=/usr/bin:/bin"}, false};
    auto child = qv::platform::spawn_process(what);
    if (!child) std::abort();
    wait_for_size(folder / "out");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["MB/s"] = static_cast<double>(total) / 1e6 / seconds;
    child->end();
    fs::remove_all(folder);
  }
}

BENCHMARK(cat_pipe)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(supervisor_pump)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
