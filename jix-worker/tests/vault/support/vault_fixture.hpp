// The vault's own test helpers beside the shared secure App (cards_fixture.hpp).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "jix-worker/tests/cards/support/cards_fixture.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix::test {

inline std::optional<qv::Json> entry_record(const Database& db, const DataKey& key, std::int64_t id) {
  return sealed_payload(db, key, RecordKind::vault_entry, id);
}

// Entry arguments from a JSON object that must pass.
inline EntryArguments checked(const qv::Json& entry) {
  auto args = entry_arguments(entry);
  EXPECT_TRUE(args) << entry.dump() << ": " << (args ? "" : args.error().message);
  return args ? *args : EntryArguments{};
}

// A migrated memory database and the test key, for the bodies' tests.
class VaultDb : public ::testing::Test {
 protected:
  VaultDb();
  std::int64_t save(const qv::Json& entry);  // a passing save's id
  qv::Json record(std::int64_t id);          // the stored record, null when it doesn't open
  void put_record(std::int64_t id, const qv::Json& record);  // sealed for the row

  Database db;
  DataKey key = test_key();
};

// The shared secure App with the vault's own save.
class VaultApp : public SecureApp {
 public:
  std::int64_t save(qv::Json entry);
};

}  // namespace jix::test
