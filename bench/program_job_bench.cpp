// What a run's job costs: jix_worker started as the supervisor starts it (a clone and exec, the
// worker's pipes) until its manifest arrives, and a replacement cycle (the running worker ended
// as the supervisor ends a run, then the next one started up to its manifest), each with the
// run in a job of its own (a cgroup folder made, joined before the exec, killed, waited for and
// removed) and without one, in the same run; and the same for /bin/true, where the job's own
// cost shows. Needs root, or a cgroup of its own to write in:
// the job's folders go below the program's own cgroup.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/job.hpp"
#include "platform/process.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = qv::platform;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "program_job_bench: %s\n", why.c_str());
  std::exit(1);
}

// A settings file and a drive for the worker, and the node's job folder below our own cgroup.
struct Setup {
  fs::path folder;
  fs::path parent;  // a cgroup folder of this benchmark's own
  std::shared_ptr<platform::ProgramJobs> jobs;

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "qv-job-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) give_up("no temporary folder");
    folder = pattern;
    fs::create_directories(folder / "stick");
    std::ofstream(folder / "machine.json") << R"({"database": "\\JIX\\jix.db"})";
    auto own = platform::own_cgroup_folder();
    if (!own) give_up(own.error().one_line());
    parent = *own / ("qv-job-bench-" + std::to_string(::getpid()));
    if (!fs::create_directory(parent)) give_up("can't make " + parent.string());
    auto opened = platform::ProgramJobs::open(parent, "bench-node-0001");
    if (!opened) give_up(opened.error().one_line());
    jobs = std::move(*opened);
  }
  ~Setup() {
    jobs.reset();
    ::rmdir(parent.c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One run of the worker: its job (when asked for), the child, its pipes.
struct Run {
  std::optional<platform::Job> job;
  platform::ChildProcess child;

  explicit Run(bool with_job) {
    Setup& s = setup();
    if (with_job) {
      auto made = s.jobs->make_job("worker", "bench");
      if (!made) give_up(made.error().one_line());
      job.emplace(std::move(*made));
    }
    platform::ProcessSpec program{"/usr/bin/env",
                                  {"JIX_DRIVES=E:usb=" + (s.folder / "stick").string(), JIX_WORKER, "--config",
                                   (s.folder / "machine.json").string()},
                                  s.folder,
                                  {"PATH=/usr/bin:/bin"},
                                  true,
                                  job ? job->join_fd() : -1};
    auto started = platform::spawn_process(program);
    if (!started) give_up(started.error().one_line());
    child = std::move(*started);
    if (!child.job_error.empty()) give_up("couldn't join the job: " + child.job_error);
    if (!qv::worker::write_frame(child.stdin_pipe.get(), qv::worker::hello_message())) give_up("no hello");
    qv::worker::FrameReader reader(child.stdout_pipe.get());
    auto manifest = reader.next();
    if (!manifest || !*manifest || (**manifest).value("type", "") != "manifest") give_up("no manifest");
  }
  // As the supervisor ends a run: the job killed, the child's group ended and reaped, then the
  // job waited for and removed.
  void end() {
    if (job) job->kill();
    child.end();
    job.reset();
  }
};

void start_to_manifest(benchmark::State& state) {
  const bool with_job = state.range(0) != 0;
  for (auto _ : state) {
    Run run(with_job);
    state.PauseTiming();
    run.end();
    state.ResumeTiming();
  }
  state.SetLabel(with_job ? "in a job" : "no job");
}

void replacement_cycle(benchmark::State& state) {
  const bool with_job = state.range(0) != 0;
  auto run = std::make_unique<Run>(with_job);
  for (auto _ : state) {
    run->end();
    run = std::make_unique<Run>(with_job);
  }
  run->end();
  state.SetLabel(with_job ? "in a job" : "no job");
}

// The job's own cost, where nothing else hides it: /bin/true started in its job (or without),
// waited for and its run ended as the supervisor ends one.
void true_run(benchmark::State& state) {
  const bool with_job = state.range(0) != 0;
  for (auto _ : state) {
    std::optional<platform::Job> job;
    if (with_job) {
      auto made = setup().jobs->make_job("process", "bench");
      if (!made) give_up(made.error().one_line());
      job.emplace(std::move(*made));
    }
    auto child = platform::spawn_process(platform::ProcessSpec{"/bin/true", {}, "/", {}, false, job ? job->join_fd() : -1});
    if (!child) give_up(child.error().one_line());
    while (true) {
      auto ended = child->poll_exit();
      if (!ended || *ended) break;
      ::usleep(100);
    }
    job.reset();
  }
  state.SetLabel(with_job ? "in a job" : "no job");
}

// Alternating, so that the machine's load falls on both alike.
BENCHMARK(start_to_manifest)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(100)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(replacement_cycle)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(100)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(true_run)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
