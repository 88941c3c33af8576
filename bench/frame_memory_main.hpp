// The main of a benchmark whose cases stand for the programs' large frames: both programs keep
// their memory for large frames (qv-worker/src/lib/frame_memory.hpp), and so does the benchmark,
// unless QV_BENCH_DEFAULT_MALLOC is set, for the allocator's defaults in the same build.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "qv-worker/src/lib/frame_memory.hpp"

#define QV_BENCHMARK_MAIN_KEEPING_FRAME_MEMORY()                                                      \
  int main(int argc, char** argv) {                                                                    \
    if (std::getenv("QV_BENCH_DEFAULT_MALLOC") == nullptr) qv::worker::keep_memory_for_large_frames(); \
    benchmark::Initialize(&argc, argv);                                                                \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;                                  \
    benchmark::RunSpecifiedBenchmarks();                                                               \
    benchmark::Shutdown();                                                                             \
    return 0;                                                                                          \
  }
