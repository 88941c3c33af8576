// The python3 peers of the jix benchmarks: each runs a command that times its own calls (its
// start-up and imports aside) and prints the milliseconds per call, taken as the iteration's
// time (the benchmark uses manual time).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace jix::bench {

inline void time_python_peer(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("python3 didn't start");
      break;
    }
    double ms = 0;
    const int got = std::fscanf(pipe, "%lf", &ms);
    if (::pclose(pipe) != 0 || got != 1) {
      state.SkipWithError("the peer failed");
      break;
    }
    state.SetIterationTime(ms / 1000);
  }
}

}  // namespace jix::bench
