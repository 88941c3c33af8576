// bank.list, cards.list and bank.get with 500 bank accounts, 1,000 cards naming them and 2,000
// vault entries that the accounts name as their log-ins: the worker's bodies with their answers
// written as JSON, against a python3 peer (sqlite3, python3-cryptography's AESGCM and json) doing
// the same jobs on the same file in the same run. In-memory databases; the peer reads a copy
// written to a temporary file. The ratio to record is the time per listed record of each side.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/python_peer.hpp"
#include "jix-worker/src/bank/bank.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace {

const jix::DataKey kKey{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
constexpr int kAccounts = 500;
constexpr int kCards = 1000;
constexpr int kEntries = 2000;
// The account bank.get reads: the one that most cards name.
constexpr std::int64_t kShown = 1;

void fail(const char* what) {
  std::fprintf(stderr, "bank_list_bench: %s\n", what);
  std::abort();
}

struct Filled {
  jix::Database db;
  std::string file;  // the copy the peer reads
};

std::unique_ptr<Filled> filled() {
  auto out = std::make_unique<Filled>();
  auto db = jix::open_memory_database();
  if (!db || !jix::migrate(*db)) fail("no database");
  out->db = std::move(*db);
  if (!out->db.execute("BEGIN")) fail("begin");
  for (int i = 1; i <= kEntries; ++i) {
    jix::EntryArguments e;
    e.title = "Log-in " + std::to_string((i * 7919) % kEntries);
    e.username = "user" + std::to_string(i);
    e.password = "correct horse battery " + std::to_string(i);
    if (!jix::save_vault_entry(out->db, kKey, e)) fail("entry");
  }
  for (int a = 1; a <= kAccounts; ++a) {
    jix::AccountArguments account;
    account.nickname = a % 3 == 0 ? "" : "Account " + std::to_string((a * 37) % kAccounts);
    account.bank = "Bank " + std::to_string(a % 40);
    account.kind = a % 5 == 0 ? "credit_card" : "checking";
    account.number = std::to_string(10000000 + a);
    account.holder = "Holder " + std::to_string(a);
    account.tags = {"money", "tag" + std::to_string(a % 20)};
    account.logins = std::vector<std::int64_t>{1 + (a * 13) % kEntries, 1 + (a * 31) % kEntries};
    account.bank_contact = 1 + a % 40;
    if (!jix::save_bank_account(out->db, kKey, account)) fail("account");
  }
  for (int c = 1; c <= kCards; ++c) {
    jix::CardInput card;
    card.nickname = c % 4 == 0 ? "" : "Card " + std::to_string((c * 53) % kCards);
    card.issuer = "Issuer " + std::to_string(c % 25);
    card.network = c % 2 == 0 ? "Visa" : "Mastercard";
    card.number = "4111111111" + std::to_string(100000 + c);
    card.cvc = "123";
    card.expires = "2030-0" + std::to_string(1 + c % 9);
    card.tags = {"wallet"};
    card.bank_account = c <= 100 ? kShown : 1 + c % kAccounts;
    if (!jix::save_card(out->db, kKey, card)) fail("card");
  }
  if (!out->db.execute("COMMIT")) fail("commit");
  out->file = (std::filesystem::temp_directory_path() / ("bank_list_bench_" + std::to_string(::getpid()) + ".db"))
                  .string();
  std::filesystem::remove(out->file);
  if (!jix::execute_with(out->db, "VACUUM INTO ?1", {out->file})) fail("copy");
  return out;
}

Filled& fixture() {
  static std::unique_ptr<Filled> f = filled();
  return *f;
}

template <class Body>
void run_body(benchmark::State& state, int records, Body&& body) {
  Filled& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = body(f.db);
    if (!answer) state.SkipWithError("the body failed");
    bytes = qv::json_dump(*answer).size();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_BankList(benchmark::State& state) {
  run_body(state, kAccounts, [](const jix::Database& db) { return jix::list_bank_accounts(db, kKey, false); });
}

void BM_CardsList(benchmark::State& state) {
  run_body(state, kCards, [](const jix::Database& db) { return jix::list_cards(db, kKey, false); });
}

void BM_BankGet(benchmark::State& state) {
  // One account, but every card is opened for its summaries: a record is a card here.
  run_body(state, kCards, [](const jix::Database& db) -> jix::DbResult<qv::Json> {
    auto details = jix::bank_account_details(db, kKey, kShown);
    if (!details) return std::unexpected(details.error());
    if (!*details) return std::unexpected(jix::DbError::text("no account"));
    return std::move(**details);
  });
}

void peer(benchmark::State& state, const char* job, int records) {
  Filled& f = fixture();
  const std::string command = "python3 " QV_BENCH_DIR "/bank_list_peer.py " + f.file + " " + jix::to_hex(kKey) + " " +
                              job + " " + std::to_string(kShown) + " 5";
  jix::bench::time_python_peer(state, command);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PythonPeerBankList(benchmark::State& state) { peer(state, "bank_list", kAccounts); }
void BM_PythonPeerCardsList(benchmark::State& state) { peer(state, "cards_list", kCards); }
void BM_PythonPeerBankGet(benchmark::State& state) { peer(state, "bank_get", kCards); }

BENCHMARK(BM_BankList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonPeerBankList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CardsList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonPeerCardsList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_BankGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonPeerBankGet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
