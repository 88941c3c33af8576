// vault.list at 1,000 and 10,000 entries, with 500 bank accounts naming entries as their log-ins
// and 200 linked sites: the worker's list with its answer written as JSON, against a python3 peer
// (sqlite3, python3-cryptography's AESGCM and json) doing the same job on the same file in the
// same run. Also vault.get of an entry that all 500 accounts name. In-memory databases; the
// peer reads a copy written to a temporary file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/python_peer.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace {

// Seals the entries and the accounts alike, and goes to the peer in hex so that it can open the
// same records.
const jix::DataKey kKey{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

struct Filled {
  jix::Database db;
  std::string file;  // the copy the peer reads
};

void fail(const char* what) {
  std::fprintf(stderr, "vault_list_bench: %s\n", what);
  std::abort();
}

// Builds one database: the entries first, then the accounts and sites that refer to them by id,
// all in one transaction, and last the peer's copy. The ids of the entries are taken to run from 1
// to entries. A failed step aborts the program, so no benchmark runs on a half-filled database.
std::unique_ptr<Filled> filled(int entries) {
  auto out = std::make_unique<Filled>();
  auto db = jix::open_memory_database();
  if (!db || !jix::migrate(*db)) fail("no database");
  out->db = std::move(*db);
  if (!out->db.execute("BEGIN")) fail("begin");
  for (int i = 1; i <= entries; ++i) {
    jix::EntryArguments e;
    // 7919 is prime and shares no factor with 1,000 or 10,000, so the titles are all different but
    // out of order: with 1,000 entries, the first is 919 and the second 838.
    e.title = "Entry " + std::to_string((i * 7919) % entries);
    e.username = "user" + std::to_string(i) + "@example.com";
    e.url = "https://site" + std::to_string(i) + ".example/login";
    e.password = "correct horse battery " + std::to_string(i);
    e.tags = {"work", "tag" + std::to_string(i % 30)};
    e.notes = "Some notes about entry " + std::to_string(i);
    if (!jix::save_vault_entry(out->db, kKey, e)) fail("save");
  }
  for (int a = 1; a <= 500; ++a) {
    // Every account names entry 1 and two others.
    const qv::Json payload{{"nickname", "Account " + std::to_string(a)},
                           {"bank", "Bank " + std::to_string(a % 40)},
                           {"kind", "checking"},
                           {"logins", {1, 1 + (a * 13) % entries, 1 + (a * 31) % entries}}};
    // The record is sealed for the id a, and the row below is stored under that same id; keep the
    // two equal.
    const jix::Sealed s = jix::seal_record(kKey, jix::RecordKind::bank_account, a, payload);
    auto st = jix::prepare_with(out->db,
                                "INSERT INTO bank (id, payload, nonce, created, updated) VALUES (?1, ?2, ?3, '', '')",
                                {std::int64_t{a}, nullptr, nullptr});
    if (!st || !st->bind_blob(2, jix::as_text(s.sealed)) || !st->bind_blob(3, jix::as_text(s.nonce)) || !st->run())
      fail("bank");
  }
  // The recursive query counts from 1 to 200 to make the sites, and each site is linked to the
  // entry of three times its id. The highest is 600, so the smaller database has them all. COMMIT
  // has to come before the copy, since SQLite refuses VACUUM inside a transaction.
  if (!out->db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                       "INSERT INTO shortcut (id, name, url, created, updated) SELECT i, 'Site ' || i, "
                       "'https://site' || i || '.example/', '', '' FROM n;"
                       "INSERT INTO site_login (site_id, entry_id) SELECT id, id * 3 FROM shortcut;"
                       "COMMIT"))
    fail("sites");
  // The entry count and the process id keep the two sizes, and runs side by side, from sharing a
  // file.
  out->file = (std::filesystem::temp_directory_path() / ("vault_list_bench_" + std::to_string(entries) + "_" +
                                                         std::to_string(::getpid()) + ".db"))
                  .string();
  // VACUUM INTO fails if its target already exists with content, so a leftover of an earlier
  // process with the same id must go first.
  std::filesystem::remove(out->file);
  if (!jix::execute_with(out->db, "VACUUM INTO ?1", {out->file})) fail("copy");
  return out;
}

// The first call builds both databases, whichever size it asks for, so even a run filtered to one
// size waits for both. A number other than 1000 gets the large one.
Filled& fixture(int entries) {
  static std::unique_ptr<Filled> small = filled(1000);
  static std::unique_ptr<Filled> large = filled(10000);
  return entries == 1000 ? *small : *large;
}

void BM_VaultList(benchmark::State& state) {
  Filled& f = fixture(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto list = jix::list_vault_entries(f.db, kKey, false);
    if (!list) state.SkipWithError("the list failed");
    // Writing the JSON is inside the timed loop because the peer's job includes it too.
    bytes = qv::json_dump(*list).size();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_PythonPeerList(benchmark::State& state) {
  Filled& f = fixture(static_cast<int>(state.range(0)));
  const std::string command = "python3 " QV_BENCH_DIR "/vault_list_peer.py " + f.file + " " + jix::to_hex(kKey) + " 5";
  // The peer reports its own time per call through SetIterationTime, so this benchmark must stay
  // registered with UseManualTime. The rate below is then worked out from that time, without
  // python's start-up.
  jix::bench::time_python_peer(state, command);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_VaultGetNamedBy500Accounts(benchmark::State& state) {
  Filled& f = fixture(1000);
  for (auto _ : state) {
    auto details = jix::vault_entry_details(f.db, kKey, 1);
    // Entry 1 is the one that every account names, so exactly 500 accounts must come back; another
    // number means the fixture and this benchmark no longer agree.
    if (!details || !*details || (**details)["accounts"].size() != 500) state.SkipWithError("the get failed");
    benchmark::DoNotOptimize(details);
  }
}

BENCHMARK(BM_VaultList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three iterations start python3 three times for each size.
BENCHMARK(BM_PythonPeerList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_VaultGetNamedBy500Accounts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
