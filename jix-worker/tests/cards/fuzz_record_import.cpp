// The import's writers of one card or bank account over any JSON element: they never throw, and
// every row they write holds a sealed payload with a 12-byte nonce. The first byte chooses the
// writer; each input is rolled back, so the database stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jix-worker/src/cards/reshaping.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/tests/store/support/fuzz_database.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  qv::Json element = qv::Json::parse(text, nullptr, false);
  if (element.is_discarded()) return 0;
  const jix::Database& db = jix::test::fuzz_memory_database();
  jix::DataKey key{};
  const jix::IdMap ids{{1, 101}, {2, 102}, {5, 105}};
  auto tx = jix::Transaction::begin(db);
  if (!tx) std::abort();
  if (data[0] & 1) {
    auto r = jix::import_card(db, key, element, ids);
    if (!r) __builtin_trap();
  } else {
    auto r = jix::import_bank_account(db, key, element, ids);
    if (!r) __builtin_trap();
  }
  if (jix::test::broken_sealed_rows(db) != 0) __builtin_trap();
  return 0;  // the guard rolls the input back
}
