// Worker calls through the server's link, against the same frames written straight to the
// pipes, both to one qv_test_worker process answering "echo".
//
//   link/<callers>/<bytes>   call_worker from 1, 8 or 64 threads at once
//   bare/<bytes>             one caller writing call frames and reading answers itself
//
// Each reports calls/s and the 99th percentile of a call's round trip (p99_us). Compare the
// link's figures with bare/<bytes> of the same run (and with worker_roundtrip_bench, the
// protocol over pipes inside one process). The benchmark keeps its memory for large frames as
// the programs do (bench/frame_memory_main.hpp), so bare/<bytes> bounds the link with the same
// allocator setting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/frame_memory_main.hpp"
#include "platform/process.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace {

using qv::Json;
using Clock = std::chrono::steady_clock;

qv::platform::ChildProcess start_worker() {
  qv::platform::ProcessSpec what{QV_TEST_WORKER, {}, std::filesystem::current_path(), {}, true};
  auto child = qv::platform::spawn_process(what);
  if (!child) std::abort();
  return std::move(*child);
}

std::size_t calls_for(std::int64_t bytes) { return bytes >= (1 << 20) ? 400 : 8000; }

void report(benchmark::State& state, std::vector<double>& latencies_us, double seconds) {
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto n = latencies_us.size();
  state.counters["calls/s"] = static_cast<double>(n) / seconds;
  state.counters["p99_us"] = n == 0 ? 0.0 : latencies_us[std::min(n - 1, n * 99 / 100)];
}

void link_calls(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const Json data = std::string(static_cast<std::size_t>(state.range(1)), 'x');
  qv::HostWorker host;
  host.catalog = {"echo"};
  auto handle = qv::new_worker_link("bench", host, nullptr);
  handle.timeout = std::chrono::seconds(600);
  auto child = start_worker();
  auto replace = std::make_shared<std::atomic<bool>>(false);
  handle.link->attach_worker_process(std::move(child.stdin_pipe), std::move(child.stdout_pipe), replace);
  while (!qv::worker_provided_functions(handle)) std::this_thread::yield();
  qv::RequestContext context;
  context.host = "bench";
  context.request_id = "bench";
  for (auto _ : state) {
    const std::size_t each = calls_for(state.range(1)) / static_cast<std::size_t>(callers) + 1;
    std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(callers));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = per_thread[static_cast<std::size_t>(c)];
        for (std::size_t i = 0; i < each; ++i) {
          const auto t0 = Clock::now();
          if (!qv::call_worker(handle, "echo", context, data)) std::abort();
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
    report(state, all, seconds);
  }
  child.end();
  handle.link->worker_process_ended();
}

void bare_calls(benchmark::State& state) {
  const Json data = std::string(static_cast<std::size_t>(state.range(0)), 'x');
  auto child = start_worker();
  const int in = child.stdin_pipe.get();
  qv::worker::FrameReader answers(child.stdout_pipe.get(), 8192);
  if (!qv::worker::write_frame(in, qv::worker::hello_message()) || !answers.next()) std::abort();
  std::uint64_t id = 0;
  for (auto _ : state) {
    const std::size_t n = calls_for(state.range(0));
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      qv::worker::CallRequest call{id++, "bench", "echo", 600'000, {"bench", "127.0.0.1", false}, data};
      if (!qv::worker::write_frame(in, qv::worker::call_message(call))) std::abort();
      auto answer = answers.next();
      if (!answer || !*answer) std::abort();
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report(state, latencies, std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(bare_calls)->Name("bare")->Arg(1 << 10)->Arg(1 << 20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(link_calls)
    ->Name("link")
    ->ArgsProduct({{1, 8, 64}, {1 << 10, 1 << 20}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCHMARK_MAIN_KEEPING_FRAME_MEMORY()
