// A call's round trip through the worker protocol over real pipes, with the worker's frame
// loop on its own thread in this process. Payload sizes 1 KiB, 1 MiB and 16 MiB (the largest
// that fits one frame with the call's other members); bytes/s counts the payload once per call.
//
//   pipes_only/<bytes>  the call frame's bytes written, read back whole by a thread that writes
//                       them back unparsed, and read again: the same bytes over the same pipes
//                       with no JSON on either side
//   round_trip/<bytes>  the caller encodes a call frame and writes it, the frame loop reads,
//                       parses, runs an echo function and writes the result frame, and the
//                       caller reads and parses the answer
//   link/<bytes>        call_worker through the server's worker link (its writer and reader
//                       threads) to the same frame loop over the same kind of pipes
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/frame_memory_main.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qv-worker/src/lib/worker.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace {

using namespace qv::worker;
using qv::Json;

struct Nothing {};

// The payload of a call asked for `requested` bytes, so that its frame fits.
std::size_t payload_for(std::int64_t requested) {
  const std::string shell = qv::json_dump(Json{{"data", ""}, {"function", "echo"}, {"id", 0u}, {"type", "call"}});
  // The link's call frame carries "caller", "deadline_ms", "props" and "request_id" too.
  return std::min(static_cast<std::size_t>(requested), max_frame_bytes - shell.size() - 300);
}

// Two pipes between the caller and a thread serving frames on the other ends.
class Pipes {
 public:
  Pipes() {
    if (::pipe2(to_worker_, O_CLOEXEC) != 0 || ::pipe2(from_worker_, O_CLOEXEC) != 0) std::abort();
  }
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;
  ~Pipes() {
    close_input();
    if (server_.joinable()) server_.join();
    for (int fd : {to_worker_[0], from_worker_[0], from_worker_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The worker library's frame loop, answering "echo" with its data.
  void serve_echo() {
    server_ = std::thread([this] {
      const int log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      Worker<Nothing> worker(make_shared_app<Nothing>());
      worker.register_function("echo",
                               [](Nothing&, const Json& data, const FunctionCall&) -> FunctionResult { return data; });
      (void)serve(std::move(worker), FrameChannel{to_worker_[0], from_worker_[1], log});
      ::close(log);
    });
  }

  // Every frame written back as it came, never parsed.
  void serve_bytes() {
    server_ = std::thread([this] {
      FrameReader frames(to_worker_[0], 64 * 1024);
      for (;;) {
        auto body = frames.next_body();
        if (!body || !*body) return;
        if (!write_frame_parts(from_worker_[1], frame_header((*body)->size()), **body)) return;
      }
    });
  }

  [[nodiscard]] int input() const { return to_worker_[1]; }
  [[nodiscard]] int output() const { return from_worker_[0]; }
  // The caller's ends for a worker link, which closes them itself.
  qv::platform::UniqueFd take_input() { return qv::platform::UniqueFd(std::exchange(to_worker_[1], -1)); }
  qv::platform::UniqueFd take_output() { return qv::platform::UniqueFd(std::exchange(from_worker_[0], -1)); }
  void close_input() {
    if (to_worker_[1] >= 0) ::close(std::exchange(to_worker_[1], -1));
  }

 private:
  int to_worker_[2] = {-1, -1};
  int from_worker_[2] = {-1, -1};
  std::thread server_;
};

void count(benchmark::State& state, std::size_t payload) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void pipes_only(benchmark::State& state) {
  const std::size_t payload = payload_for(state.range(0));
  auto frame = encode_frame(Json{{"data", std::string(payload, 'x')}, {"function", "echo"}, {"id", 0u}, {"type", "call"}});
  if (!frame) std::abort();
  Pipes pipes;
  pipes.serve_bytes();
  FrameReader answers(pipes.output(), 8192);
  for (auto _ : state) {
    if (!write_all(pipes.input(), *frame)) std::abort();
    auto answer = answers.next_body();
    if (!answer || !*answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
  count(state, payload);
}

void round_trip(benchmark::State& state) {
  const std::size_t payload = payload_for(state.range(0));
  const std::string text(payload, 'x');
  Pipes pipes;
  pipes.serve_echo();
  FrameReader answers(pipes.output(), 8192);
  std::uint64_t id = 0;
  for (auto _ : state) {
    Json call{{"data", text}, {"function", "echo"}, {"id", id++}, {"type", "call"}};
    if (!write_frame(pipes.input(), call)) std::abort();
    auto answer = answers.next();
    if (!answer || !*answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
  count(state, payload);
}

void link(benchmark::State& state) {
  const std::size_t payload = payload_for(state.range(0));
  const Json data = std::string(payload, 'x');
  Pipes pipes;
  pipes.serve_echo();
  qv::HostWorker host;
  host.catalog = {"echo"};
  auto handle = qv::new_worker_link("bench", host, nullptr);
  handle.timeout = std::chrono::seconds(600);
  handle.link->attach_worker_process(pipes.take_input(), pipes.take_output(), std::make_shared<std::atomic<bool>>(false));
  while (!qv::worker_provided_functions(handle)) std::this_thread::yield();
  qv::RequestContext context;
  context.host = "bench";
  context.request_id = "bench";
  for (auto _ : state) {
    auto answer = qv::call_worker(handle, "echo", context, data);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
  count(state, payload);
  // Detaching the worker ends the writer thread, which closes the loop's input.
  handle.link->worker_process_ended();
}

BENCHMARK(pipes_only)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(round_trip)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(link)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QV_BENCHMARK_MAIN_KEEPING_FRAME_MEMORY()
