// The tokenizer's two costs: loading a tokenizer.json, and encoding prompts (tokens a second).
//   tokenizer_bench --tokenizer=FILE --prompts=FILE [benchmark flags]
// The prompts file is a JSON list of texts; bench/tokenizer.sh makes it and runs the reference
// on the same file in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model/tokenizer/tokenizer.hpp"

namespace {

// Registered benchmarks take only their State, so main hands them their input through these two,
// set before the run starts.
std::string g_tokenizer_path;
std::vector<std::string> g_prompts;

// Each iteration loads the file anew, and the time includes freeing the tokenizer at the
// iteration's end.
void BM_LoadTokenizer(benchmark::State& state) {
  for (auto _ : state) {
    auto t = qv::Tokenizer::load(g_tokenizer_path);
    if (!t) {
      state.SkipWithError(t.error().one_line().c_str());
      return;
    }
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadTokenizer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EncodePrompts(benchmark::State& state) {
  // Loaded before the timed loop, so only encoding is measured. One iteration encodes the whole
  // list.
  auto t = qv::Tokenizer::load(g_tokenizer_path);
  if (!t) {
    state.SkipWithError(t.error().one_line().c_str());
    return;
  }
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& p : g_prompts) {
      auto ids = t->encode(p);
      // A prompt that fails to encode adds no tokens, though its time still counts.
      tokens += ids ? ids->size() : 0;
      benchmark::DoNotOptimize(ids);
    }
  }
  // tokens is already the sum over all iterations, so it is a plain rate. Without UseRealTime, the
  // seconds are CPU seconds.
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodePrompts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string prompts_path;
  for (int i = 0; i < argc; ++i) {
    // 12 and 10 are the lengths of the two prefixes with their equals sign. Everything else, the
    // program's name at index 0 included, goes on to the benchmark library.
    if (std::strncmp(argv[i], "--tokenizer=", 12) == 0)
      g_tokenizer_path = argv[i] + 12;
    else if (std::strncmp(argv[i], "--prompts=", 10) == 0)
      prompts_path = argv[i] + 10;
    else
      rest.push_back(argv[i]);
  }
  if (g_tokenizer_path.empty() || prompts_path.empty()) {
    std::fprintf(stderr, "usage: %s --tokenizer=FILE --prompts=FILE [benchmark flags]\n", argv[0]);
    return 2;
  }
  std::ifstream in(prompts_path);
  // With exceptions off, a missing or malformed file gives a discarded value, which is not an
  // array and so ends in the message below.
  const auto prompts = nlohmann::json::parse(in, nullptr, false);
  if (!prompts.is_array()) {
    std::fprintf(stderr, "%s is not a JSON list of texts\n", prompts_path.c_str());
    return 2;
  }
  // Throws if an item of the list is not a string.
  g_prompts = prompts.get<std::vector<std::string>>();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
