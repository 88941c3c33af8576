// What the fuzz targets of the sealed-record writers share: one schema-built memory database,
// made on first use, and the count of sealed rows that no writer may leave (an empty payload, or
// a nonce that isn't 12 bytes).
#pragma once

#include <cstdint>
#include <cstdlib>

#include "jix-worker/src/store/database.hpp"

namespace jix::test {

inline const Database& fuzz_memory_database() {
  static Database db = [] {
    auto made = open_memory_database();
    if (!made || !migrate(*made)) std::abort();
    return std::move(*made);
  }();
  return db;
}

// -1 when the count can't be read.
inline std::int64_t broken_sealed_rows(const Database& db) {
  auto n = single_integer(
      db,
      "SELECT (SELECT count(*) FROM vault_entry WHERE length(payload) = 0 OR length(nonce) <> 12) + "
      "(SELECT count(*) FROM bank WHERE length(payload) = 0 OR length(nonce) <> 12) + "
      "(SELECT count(*) FROM card WHERE length(payload) = 0 OR length(nonce) <> 12)",
      {});
  return n ? *n : -1;
}

}  // namespace jix::test
