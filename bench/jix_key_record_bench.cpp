// Opening a key record (one PBKDF2-HMAC-SHA256 run of 600,000 iterations and the unwrapping of
// the data key), the cost of every sign-in, against the openssl program deriving the same
// 32-byte key with the same salt and count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
  const std::string pass = std::string("pass:") + kSecret;
  const std::string salt = "hexsalt:" + jix::to_hex(jix::random_bytes<16>());
  const std::string iter = "iter:" + std::to_string(kIterations);
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("openssl", "openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", pass.c_str(),
               "-kdfopt", salt.c_str(), "-kdfopt", iter.c_str(), "PBKDF2", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("openssl kdf failed");
  }
}

BENCHMARK(BM_OpenKeyRecord)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_OpensslKdf)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
