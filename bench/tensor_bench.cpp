// The tensor library's products at the model's real shapes against OpenBLAS sgemm in the same
// run, on the same thread count (the processors of the affinity mask, so `taskset` sets both):
//   - the Q8_0 product x · Wᵀ at 41, 48 and 72 rows for the 896→896, 896→128, 896→4864 and
//     4864→896 projections; OpenBLAS multiplies the same weights converted to floats;
//   - the f32 logits product, 240 rows of 896 against the 151,936 × 896 output matrix.
// GFLOP/s counts 2·m·n·k per product. BM_vnni_* run ours capped at the AVX-VNNI forms (the
// widest before AVX-512), so the gain of the AVX-512 forms shows within one run.
// bench/tensor.sh runs it on 2 cores and on all of them and prints the ratios.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <map>
#include <memory>
#include <random>
#include <tuple>

#include "src/model/tensor/kernel_seam.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/pool.hpp"
#include "src/tests/support/gguf_writer.hpp"

// Both functions are OpenBLAS's own, outside the CBLAS interface, so the program doesn't link
// against another BLAS.
extern "C" char* openblas_get_corename(void);
extern "C" void openblas_set_num_threads(int);

namespace {

using qv::tensor::DType;
using qv::tensor::StoredTensor;
using qv::tensor::Tensor;

// Read once at start-up. The pool and OpenBLAS both get this number, which keeps the comparison
// even.
const std::size_t kThreads = qv::tensor::affinity_cpu_count();

qv::tensor::Pool& pool() {
  static auto p = qv::tensor::Pool::make(kThreads).value();
  return *p;
}

// The same weights in two forms: f32 is q8 decoded, not the source it was rounded from, so both
// libraries multiply equal values.
struct Weights {
  StoredTensor q8;
  Tensor f32;
};

// Returns the weights of one shape, made on the first request and kept for the rest of the run.
// The callers ask before their timed loops, so making them isn't measured. The map has no lock, so
// call this from the benchmark's thread only.
const Weights& weights(std::size_t out, std::size_t in) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Weights>> cache;
  auto& w = cache[{out, in}];
  if (!w) {
    // The seed depends on the shape alone, so each run gets the same data, and swapped shapes
    // differ: (4864, 896) and (896, 4864) give different seeds. For (128, 896) it is 128 × 7919 +
    // 896 = 1,014,528.
    std::mt19937_64 rng(out * 7919 + in);
    StoredTensor q(DType::Q8_0, {out, in}, qv::testing::random_blocks(DType::Q8_0, out * in, rng));
    Tensor f = qv::tensor::to_f32(q);
    w = std::make_unique<Weights>(Weights{std::move(q), std::move(f)});
  }
  return *w;
}

// Cached like weights: ours and OpenBLAS get the very same x for a given shape.
const Tensor& activations(std::size_t rows, std::size_t k) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Tensor>> cache;
  auto& x = cache[{rows, k}];
  if (!x) {
    std::mt19937_64 rng(rows * 31 + k);
    x = std::make_unique<Tensor>(qv::testing::random_matrix(rows, k, rng));
  }
  return *x;
}

void flops(benchmark::State& state, std::size_t m, std::size_t n, std::size_t k) {
  // The counter holds the work of one product; the library multiplies it by the iterations and
  // divides by the time. The logits product is 2 × 240 × 151,936 × 896, about 65.3 GFLOP. Its
  // m·n·k is already above 32 bits, so the factors must stay std::size_t.
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k) / 1e9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = static_cast<double>(kThreads);
}

void BM_ours_q8(benchmark::State& state) {
  // The arguments come as rows, out, in, the order projection_shapes gives them. The weights are
  // stored out × in, hence weights(n, k).
  const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
             k = static_cast<std::size_t>(state.range(2));
  const auto& w = weights(n, k);
  const auto& x = activations(m, k);
  for (auto _ : state) {
    // The result is handed back anew in each iteration, so what that costs is part of our time,
    // while BM_openblas_q8 fills one buffer allocated before its loop.
    auto c = qv::tensor::matmul_stored(pool(), x, w.q8);
    benchmark::DoNotOptimize(c->data());
  }
  flops(state, m, n, k);
}

void BM_vnni_q8(benchmark::State& state) {
  // The cap must be a named object: an unnamed temporary would be gone before the product runs.
  const qv::tensor::KernelsForTests cap(qv::tensor::KernelsForTests::Cap::kVnni);
  BM_ours_q8(state);
}

void BM_openblas_q8(benchmark::State& state) {
  const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
             k = static_cast<std::size_t>(state.range(2));
  const auto& w = weights(n, k);
  const auto& x = activations(m, k);
  std::vector<float> c(m * n);
  openblas_set_num_threads(static_cast<int>(kThreads));
  for (auto _ : state) {
    // W is stored n × k and passed as transposed, so its leading dimension is k, as is that of x,
    // and that of c is n. At 41 rows for 896→128, x is 41 × 896, W is 128 × 896 and c is 41 × 128.
    // Beta 0 makes each call overwrite c, so the last iteration's values don't add up.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, x.data(), static_cast<int>(k), w.f32.data(), static_cast<int>(k), 0.0f,
                c.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(c.data());
  }
  flops(state, m, n, k);
}

constexpr std::size_t kVocab = 151936, kModel = 896, kLogitRows = 240;

// About 545 MB of floats (151,936 × 896 × 4 bytes), made at the first call, so a run filtered to
// the q8 benchmarks never allocates it.
const Tensor& output_matrix() {
  static const Tensor t = [] {
    std::mt19937_64 rng(99);
    return qv::testing::random_matrix(kVocab, kModel, rng);
  }();
  return t;
}

void BM_ours_logits(benchmark::State& state) {
  const auto& w = output_matrix();
  const auto& x = activations(kLogitRows, kModel);
  Tensor c({kLogitRows, kVocab});  // reused, as OpenBLAS's
  for (auto _ : state) {
    auto r = qv::tensor::matmul_t_into(pool(), x, w, c);
    benchmark::DoNotOptimize(c.data());
  }
  flops(state, kLogitRows, kVocab, kModel);
}

void BM_vnni_logits(benchmark::State& state) {
  const qv::tensor::KernelsForTests cap(qv::tensor::KernelsForTests::Cap::kVnni);
  BM_ours_logits(state);
}

void BM_openblas_logits(benchmark::State& state) {
  const auto& w = output_matrix();
  const auto& x = activations(kLogitRows, kModel);
  std::vector<float> c(kLogitRows * kVocab);
  openblas_set_num_threads(static_cast<int>(kThreads));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kLogitRows, kVocab, kModel, 1.0f, x.data(), kModel,
                w.data(), kModel, 0.0f, c.data(), kVocab);
    benchmark::DoNotOptimize(c.data());
  }
  flops(state, kLogitRows, kVocab, kModel);
}

void projection_shapes(benchmark::internal::Benchmark* b) {
  // The first element names std::pair so that the list's type can be deduced; the others may then
  // be plain braces. Each pair is (out, in), so {128, 896} is the 896→128 projection. The in sizes
  // are multiples of 32, the Q8_0 block length (896 = 28 × 32, 4864 = 152 × 32), so each row holds
  // whole blocks.
  for (auto [out, in] : {std::pair{896, 896}, {128, 896}, {4864, 896}, {896, 4864}}) {
    for (int rows : {41, 48, 72}) b->Args({rows, out, in});
  }
  // Real time is needed because the products run on several threads, and the calling thread's CPU
  // time would miss the others' work.
  b->ArgNames({"rows", "out", "in"})->UseRealTime()->MinTime(0.3);
}

BENCHMARK(BM_ours_q8)->Apply(projection_shapes);
BENCHMARK(BM_vnni_q8)->Apply(projection_shapes);
BENCHMARK(BM_openblas_q8)->Apply(projection_shapes);
BENCHMARK(BM_ours_logits)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vnni_logits)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openblas_logits)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The context is printed when the run begins, so it must be added before RunSpecifiedBenchmarks.
  // The core name tells which OpenBLAS kernels the figures were measured against.
  benchmark::AddCustomContext("openblas_core", openblas_get_corename());
  benchmark::AddCustomContext("threads", std::to_string(kThreads));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
