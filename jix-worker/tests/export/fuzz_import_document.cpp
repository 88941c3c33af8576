// Hostile export documents into import_export_file, on a schema-built memory database with a
// fixed key: it never crashes, every kind it reads counts in_file = brought_in + unreadable, no
// sealed row is left with an empty payload or a nonce that isn't 12 bytes, and the database
// passes its integrity check. Each input is rolled back, so the database stays fresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jix-worker/src/export/export.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/store/support/fuzz_database.hpp"

namespace {

bool counts_add_up(const qv::Json& answer) {
  if (!answer.is_object()) return false;
  for (const auto& [kind, member] : answer.items()) {
    if (member.contains("skipped")) {
      if (member["brought_in"] != 0) return false;
      continue;
    }
    if (member["in_file"].get<std::int64_t>() !=
        member["brought_in"].get<std::int64_t>() + member["unreadable"].get<std::int64_t>()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = jix::parse_export_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const jix::Database& db = jix::test::fuzz_memory_database();
  jix::DataKey key{};
  key.fill(0x5A);
  auto outer = jix::Transaction::begin(db);
  if (!outer) std::abort();
  auto answer = jix::import_export_file(db, key, *document);
  if (!answer) __builtin_trap();  // a memory database with no faults gives no database error
  if (!counts_add_up(*answer)) __builtin_trap();
  if (jix::test::broken_sealed_rows(db) != 0) __builtin_trap();
  auto check = jix::read_texts(db, "PRAGMA integrity_check", {});
  if (!check || check->size() != 1 || check->front() != "ok") __builtin_trap();
  return 0;  // the outer guard rolls the input back
}
