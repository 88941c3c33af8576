/*
 * Builds a migrated in-memory vault and fills it, through the ordinary save or by sealing any JSON
 * straight over a stored row; a set-up failure aborts, a later one fails the test.
 */
#include "jix-worker/tests/vault/support/vault_fixture.hpp"

namespace jix::test {

VaultDb::VaultDb() {
  auto opened = open_memory_database();
  if (!opened || !migrate(*opened)) std::abort();
  db = std::move(*opened);
}

std::int64_t VaultDb::save(const qv::Json& entry) {
  auto id = save_vault_entry(db, key, checked(entry));
  // The save gives an error, an empty optional or an id; both failures are reported here.
  EXPECT_TRUE(id && *id) << (id ? "none" : id.error().display());
  return id && *id ? **id : -1;
}

qv::Json VaultDb::record(std::int64_t id) { return entry_record(db, key, id).value_or(qv::Json()); }

void VaultDb::put_record(std::int64_t id, const qv::Json& record) {
  const Sealed s = seal_record(key, RecordKind::vault_entry, id, record);
  auto st = prepare_with(db, "UPDATE vault_entry SET payload = ?1, nonce = ?2 WHERE id = ?3", {nullptr, nullptr, id});
  ASSERT_TRUE(st && st->bind_blob(1, as_text(s.sealed)) && st->bind_blob(2, as_text(s.nonce)) && st->run());
}

std::int64_t VaultApp::save(qv::Json entry) { return id_of("vault.save", qv::Json{{"entry", std::move(entry)}}); }

}  // namespace jix::test
