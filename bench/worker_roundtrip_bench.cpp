// A call's round trip through the worker protocol over real pipes: the caller encodes a call
// frame and writes it, the worker's frame loop (on its own thread) reads, parses, runs an
// echo function and writes the result frame, and the caller reads and parses the answer.
// Payload sizes 1 KiB, 1 MiB and 16 MiB (the largest that fits one frame with the call's
// other members); bytes/s counts the payload once per call.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace {

using namespace qv::worker;
using qv::Json;

struct Nothing {};

void round_trip(benchmark::State& state) {
  const auto requested = static_cast<std::size_t>(state.range(0));
  const std::string shell = qv::json_dump(Json{{"data", ""}, {"function", "echo"}, {"id", 0u}, {"type", "call"}});
  const std::size_t payload = std::min(requested, max_frame_bytes - shell.size() - 20);
  const std::string text(payload, 'x');

  int to_worker[2];
  int from_worker[2];
  if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) std::abort();
  const int log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  Worker<Nothing> worker(make_shared_app<Nothing>());
  worker.register_function("echo",
                           [](Nothing&, const Json& data, const FunctionCall&) -> FunctionResult { return data; });
  std::thread loop([&, w = std::move(worker)]() mutable {
    (void)serve(std::move(w), FrameChannel{to_worker[0], from_worker[1], log});
  });

  FrameReader answers(from_worker[0], 8192);
  std::uint64_t id = 0;
  for (auto _ : state) {
    Json call{{"data", text}, {"function", "echo"}, {"id", id++}, {"type", "call"}};
    if (!write_frame(to_worker[1], call)) std::abort();
    auto answer = answers.next();
    if (!answer || !*answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

  ::close(to_worker[1]);
  loop.join();
  for (int fd : {to_worker[0], from_worker[0], from_worker[1], log}) ::close(fd);
}

BENCHMARK(round_trip)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
