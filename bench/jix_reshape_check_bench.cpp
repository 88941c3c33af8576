// The question every unlock asks of the cards and bank accounts (whether any is still in an older
// shape) over 1,000 cards and 500 accounts already in today's shape, so every row is opened,
// against the unlock's own key derivation: the openssl program deriving a 32-byte key with
// PBKDF2-HMAC-SHA256 at 600,000 iterations, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/openssl_kdf.hpp"
#include "jix-worker/src/cards/reshaping.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace {

using qv::Json;

constexpr int kCards = 1000;
constexpr int kAccounts = 500;
constexpr std::uint32_t kIterations = 600'000;

void insert_sealed(const jix::Database& db, const jix::DataKey& key, jix::RecordKind kind, std::int64_t id,
                   const Json& payload) {
  const jix::Sealed s = jix::seal_record(key, kind, id, payload);
  auto st = jix::prepare_with(
      db,
      kind == jix::RecordKind::card
          ? "INSERT INTO card (id, payload, nonce, created, updated) VALUES (?1, ?2, ?3, 'x', 'x')"
          : "INSERT INTO bank (id, payload, nonce, created, updated) VALUES (?1, ?2, ?3, 'x', 'x')",
      {id, nullptr, nullptr});
  if (!st || !st->bind_blob(2, jix::as_text(s.sealed)) || !st->bind_blob(3, jix::as_text(s.nonce)) ||
      !st->run())
    std::abort();
}

// A database whose cards and accounts need nothing: every card names an account, every account
// its organization, and no account keeps a phone or web address.
jix::Database in_shape(const jix::DataKey& key) {
  auto db = jix::open_memory_database();
  if (!db || !jix::migrate(*db)) std::abort();
  auto tx = jix::Transaction::begin(*db);
  if (!tx ||
      !db->execute("INSERT INTO contact (kind, display_name, created, updated) VALUES ('organization', "
                   "'Harbour Bank', 'x', 'x')"))
    std::abort();
  for (int i = 1; i <= kAccounts; ++i) {
    insert_sealed(*db, key, jix::RecordKind::bank_account, i,
                  {{"nickname", "Account " + std::to_string(i)},
                   {"bank", "Harbour Bank"},
                   {"kind", "checking"},
                   {"number", "12345678"},
                   {"bank_contact", 1},
                   {"phone", ""},
                   {"url", ""},
                   {"notes", "kept"},
                   {"logins", Json::array()},
                   {"holders", Json::array()},
                   {"tags", {"home"}}});
  }
  for (int i = 1; i <= kCards; ++i) {
    insert_sealed(*db, key, jix::RecordKind::card, i,
                  {{"nickname", "Card " + std::to_string(i)},
                   {"issuer", "Harbour Bank"},
                   {"kind", "credit"},
                   {"number", "4111111111111111"},
                   {"cvc", "123"},
                   {"pin", "1234"},
                   {"expires", "2030-06"},
                   {"bank_account", (i % kAccounts) + 1},
                   {"phone", ""},
                   {"url", ""},
                   {"tags", {"travel"}}});
  }
  if (!tx->commit()) std::abort();
  return std::move(*db);
}

void BM_RecordsNeedReshaping(benchmark::State& state) {
  const jix::DataKey key = jix::random_bytes<32>();
  const jix::Database db = in_shape(key);
  for (auto _ : state) {
    auto needed = jix::records_need_reshaping(db, key);
    if (!needed || *needed) state.SkipWithError("the records weren't in shape");
    benchmark::DoNotOptimize(needed);
  }
}

void BM_OpensslKdf(benchmark::State& state) {
  const std::string salt = jix::to_hex(jix::random_bytes<16>());
  for (auto _ : state) {
    if (!qv::bench::openssl_pbkdf2("a master password", salt, kIterations))
      state.SkipWithError("openssl kdf failed");
  }
}

BENCHMARK(BM_RecordsNeedReshaping)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OpensslKdf)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
