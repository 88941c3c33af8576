// A sign-in's cost: verify_password (one PBKDF2-HMAC-SHA256 derivation of 600,000 rounds and a
// constant-time comparison) on one core, beside the openssl program and python3's
// hashlib.pbkdf2_hmac deriving the same 32-byte key from the same salt and count, in one run.
// openssl's figure includes its process start; python3's is timed inside the interpreter.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/openssl_kdf.hpp"
#include "qvserver/src/store/password_hash.hpp"

namespace {

constexpr const char* kPassword = "correct horse battery staple";

struct StoredHash {
  std::string text = qv::hash_password(kPassword);
  // The salt of the text (its third field) in hexadecimal, for the peers.
  std::string salt_hex() const {
    const std::size_t a = text.find('$', text.find('$') + 1) + 1;
    const std::string b64 = text.substr(a, text.find('$', a) - a);
    std::vector<unsigned char> raw(b64.size());
    const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    std::string hex;
    const std::size_t bytes = static_cast<std::size_t>(n) - (b64.size() - b64.find_last_not_of('=') - 1);
    for (std::size_t i = 0; i < bytes; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", raw[i]);
      hex += two;
    }
    return hex;
  }
};

const StoredHash& stored() {
  static const StoredHash hash;
  return hash;
}

void BM_VerifyPassword(benchmark::State& state) {
  for (auto _ : state) {
    if (!qv::verify_password(stored().text, kPassword)) state.SkipWithError("the password didn't verify");
  }
}

void BM_OpensslKdf(benchmark::State& state) {
  const std::string salt = stored().salt_hex();
  for (auto _ : state) {
    if (!qv::bench::openssl_pbkdf2(kPassword, salt, qv::kPasswordHashIterations))
      state.SkipWithError("openssl kdf failed");
  }
}

void BM_Python3Hashlib(benchmark::State& state) {
  const std::string command = "python3 -c 'import hashlib, time; s = bytes.fromhex(\"" + stored().salt_hex() +
                              "\"); t = time.perf_counter(); hashlib.pbkdf2_hmac(\"sha256\", b\"" + kPassword +
                              "\", s, " + std::to_string(qv::kPasswordHashIterations) +
                              ", 32); print(time.perf_counter() - t)'";
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    double seconds = -1;
    if (out == nullptr || std::fscanf(out, "%lf", &seconds) != 1 || ::pclose(out) != 0 || seconds < 0) {
      state.SkipWithError("python3 failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_OpensslKdf)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Python3Hashlib)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
