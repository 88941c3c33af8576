// The forward pass and the trace's lens products on a real-shape model file, timed in process:
//   model_forward_bench <model.gguf> <tokenizer.json> <rounds> [--forward-only]
// prints one JSON line of medians in seconds:
//   - prefill: `forward` over 41 ids plus `logits_from_hidden` of the last row (what a
//     next-token answer runs);
//   - step: the same over 42 ids (a continuation step re-runs the whole prompt: no cache);
//   - next48: the same over 48 ids, the bare work of an /api/next at n = 48;
//   - lens: the trace's lens products at n = 48 (the 25 hidden states in stacks of 5, 240 rows
//     each, through `logits_from_hidden`), and lens_sgemm: OpenBLAS sgemm of the same normed
//     rows against the same output matrix, on the same thread count;
//   - rss_mib: peak resident memory after the forward runs (before the lens part).
// The thread count is the processors of the affinity mask, for both (taskset sets it).
// --forward-only stops after the forward runs (for a profile of them alone).
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/model/forward.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/pool.hpp"

extern "C" void openblas_set_num_threads(int);

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double median_seconds(int rounds, F&& run) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto t = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return median(std::move(times));
}

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "model_forward_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool forward_only = argc == 5 && std::string(argv[4]) == "--forward-only";
  if (argc != 4 && !forward_only) {
    std::fputs("usage: model_forward_bench <model.gguf> <tokenizer.json> <rounds> [--forward-only]\n", stderr);
    return 2;
  }
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto model = qv::load_model(argv[1], argv[2], "bench");
  if (!model) {
    std::fprintf(stderr, "model_forward_bench: %s\n", model.error().one_line().c_str());
    return 1;
  }
  const auto& m = *model;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 48; ++i) ids.push_back((i * 7919u + 13u) % 151643u);

  auto next = [&](std::size_t n) {
    auto out = qv::forward(m, std::span(ids).first(n), false, std::nullopt);
    check(out.has_value(), "forward");
    auto last = qv::tensor::narrow0(out->hidden_states.back(), n - 1, 1);
    check(last.has_value(), "narrow0");
    auto logits = qv::logits_from_hidden(m, *last);
    check(logits.has_value(), "logits_from_hidden");
  };
  next(41);  // warm-up
  const double prefill = median_seconds(rounds, [&] { next(41); });
  const double step = median_seconds(rounds, [&] { next(42); });
  const double next48 = median_seconds(rounds, [&] { next(48); });
  const double rss = peak_rss_mib();
  if (forward_only) {
    std::printf("{\"threads\": %zu, \"prefill\": %.6f, \"step\": %.6f, \"next48\": %.6f, \"rss_mib\": %.1f}\n",
                qv::tensor::affinity_cpu_count(), prefill, step, next48, rss);
    return 0;
  }

  auto out = qv::forward(m, ids, false, std::nullopt);
  check(out.has_value(), "forward");
  const std::size_t group = 256 / ids.size();
  std::vector<qv::tensor::Tensor> stacks, normed;
  for (std::size_t start = 0; start < out->hidden_states.size(); start += group) {
    const std::size_t count = std::min(group, out->hidden_states.size() - start);
    auto stacked = qv::tensor::concat0(std::span(out->hidden_states).subspan(start, count));
    check(stacked.has_value(), "concat0");
    auto h = qv::tensor::rms_norm(*stacked, m.final_norm, m.rms_eps);
    check(h.has_value(), "rms_norm");
    stacks.push_back(std::move(*stacked));
    normed.push_back(std::move(*h));
  }
  const double lens = median_seconds(rounds, [&] {
    for (const auto& s : stacks) check(qv::logits_from_hidden(m, s).has_value(), "logits_from_hidden");
  });
  const auto& w = *m.output;
  const int vocab = static_cast<int>(w.dim(0)), d = static_cast<int>(w.dim(1));
  openblas_set_num_threads(static_cast<int>(qv::tensor::affinity_cpu_count()));
  std::vector<float> c(static_cast<std::size_t>(group * ids.size()) * static_cast<std::size_t>(vocab));
  const double lens_sgemm = median_seconds(rounds, [&] {
    for (const auto& h : normed) {
      const int rows = static_cast<int>(h.dim(0));
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, vocab, d, 1.0f, h.data(), d, w.data(), d, 0.0f,
                  c.data(), vocab);
    }
  });
  std::printf("{\"threads\": %zu, \"prefill\": %.6f, \"step\": %.6f, \"next48\": %.6f, \"lens\": %.6f, "
              "\"lens_sgemm\": %.6f, \"rss_mib\": %.1f}\n",
              qv::tensor::affinity_cpu_count(), prefill, step, next48, lens, lens_sgemm, rss);
  return 0;
}
