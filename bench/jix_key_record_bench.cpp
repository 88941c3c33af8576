// Opening a key record (one PBKDF2-HMAC-SHA256 run of 600,000 iterations and the unwrapping of
// the data key), the cost of every sign-in, against the openssl program deriving the same
// 32-byte key with the same salt and count.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/openssl_kdf.hpp"
#include "jix-worker/src/crypto/crypto.hpp"

namespace {

constexpr const char* kSecret = "a master password";
constexpr std::uint32_t kIterations = 600'000;

void BM_OpenKeyRecord(benchmark::State& state) {
  const qv::Json record = jix::make_key_record(jix::random_bytes<32>(), kSecret, kIterations);
  for (auto _ : state) {
    auto key = jix::open_key_record(record, kSecret);
    if (!key) state.SkipWithError("the record didn't open");
    benchmark::DoNotOptimize(key);
  }
}

void BM_OpensslKdf(benchmark::State& state) {
  const std::string salt = jix::to_hex(jix::random_bytes<16>());
  for (auto _ : state) {
    if (!qv::bench::openssl_pbkdf2(kSecret, salt, kIterations)) state.SkipWithError("openssl kdf failed");
  }
}

BENCHMARK(BM_OpenKeyRecord)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_OpensslKdf)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
