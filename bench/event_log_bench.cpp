// The event log's two costs: what one `request.completed` record costs the calling thread,
// and how many records a second the `log-writer` keeps writing to disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/log_writer.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fresh_folder(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

qv::AccessEntry sample_entry() {
  qv::AccessEntry e;
  e.elapsed = std::chrono::microseconds(1234);
  e.host = "shop.example";
  e.request_id = "0190f3c2-7a1b-7c3d-9e4f-0123456789ab";
  e.method = "GET";
  e.path = "/assets/app/main.css";
  e.bytes = 5120;
  e.status = 200;
  e.client_ip = "203.0.113.7";
  e.secure = true;
  return e;
}

// Building and formatting the line alone.
void BM_FormatRequestCompleted(benchmark::State& state) {
  const auto entry = sample_entry();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto line = qv::format_log_line(qv::request_completed_event(entry), now, "node-0123456789");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatRequestCompleted);

// The caller's whole cost through a running FileLog: filter, format, hand-over. Calls come in
// bursts of 2,000 per thread with a pause for the writer between them, so no record is dropped and the
// figure is the cost of a kept record.
std::shared_ptr<qv::FileLog> g_log;
fs::path g_log_dir;

void BM_FileLogRequestCompleted(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_log_dir = fresh_folder("qv-bench-log");
    qv::LogSettings s;
    s.folder = g_log_dir;
    auto log = qv::start_logger(s, "node-0123456789", false);
    if (log) g_log = *log;
  }
  const auto entry = sample_entry();
  std::int64_t n = 0;
  for (auto _ : state) {
    g_log->request_completed(entry);
    if (++n % 2000 == 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_log->stop();
    g_log.reset();
    fs::remove_all(g_log_dir);
  }
}
BENCHMARK(BM_FileLogRequestCompleted)->Iterations(200000);
BENCHMARK(BM_FileLogRequestCompleted)->Iterations(200000)->Threads(4);

// The writer's sustained rate: a sender that waits for room (never dropping) feeds the channel
// while the writer thread writes every record to disk; items/s is records written per second.
void BM_WriterSustainedRate(benchmark::State& state) {
  const fs::path dir = fresh_folder("qv-bench-writer");
  const std::string line = qv::format_log_line(qv::request_completed_event(sample_entry()),
                                               std::chrono::system_clock::now(), "node-0123456789");
  for (auto _ : state) {
    qv::LogChannel channel;
    qv::LogCounters counters;
    qv::LogSettings s;
    s.folder = dir;
    qv::LogWriter writer = qv::make_log_writer(s, "node-0123456789", {});
    auto t = qv::platform::spawn_thread("log-writer", [&] { qv::log_writer_loop(channel, writer, counters); });
    if (!t) {
      state.SkipWithError("thread");
      return;
    }
    const auto route = qv::LogRoute{qv::LogRoute::Kind::access, "shop.example"};
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      counters.queued.fetch_add(1);
      qv::LogRecord r{"2024-05-01", line, route};
      while (!channel.try_send(std::move(r))) {
        std::this_thread::yield();
        r = qv::LogRecord{"2024-05-01", line, route};
      }
    }
    channel.close();
    t->join();
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(line.size() + 1));
  fs::remove_all(dir);
}
BENCHMARK(BM_WriterSustainedRate)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
