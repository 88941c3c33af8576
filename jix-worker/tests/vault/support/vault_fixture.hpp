// An App with a schema-built memory copy, a session and the secure area open on a fixed test
// key, for the vault's tests; and the SQL helpers they share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/vault/vault.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix::test {

inline DataKey test_key() {
  DataKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// The first column of the first row as text ("(no row)" when there is none).
inline std::string sql_text(const Database& db, const std::string& sql) {
  auto st = Statement::prepare(db, sql);
  if (!st) return "(error) " + st.error().display();
  auto row = st->step();
  if (!row) return "(error) " + row.error().display();
  if (!*row) return "(no row)";
  return st->column_text(0);
}

inline void run_sql(const Database& db, const std::string& sql) {
  auto done = db.execute(sql);
  ASSERT_TRUE(done) << done.error().display() << "\n" << sql;
}

// The audit table as "action|detail" lines in row order.
inline std::vector<std::string> audit_lines(const Database& db) {
  std::vector<std::string> out;
  auto st = Statement::prepare(db, "SELECT action || '|' || detail FROM audit ORDER BY rowid");
  if (!st) return out;
  while (st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

// A sealed bank account row with this payload.
inline void put_bank_account(const Database& db, const DataKey& key, std::int64_t id, const qv::Json& payload,
                             bool trashed = false) {
  const Sealed s = seal_record(key, RecordKind::bank_account, id, payload);
  auto st = prepare_with(db,
                         "INSERT INTO bank (id, payload, nonce, deleted_at, created, updated) VALUES (?1, ?2, ?3, ?4, "
                         "'2001-01-01T00:00:00Z', '2001-01-01T00:00:00Z')",
                         {id, nullptr, nullptr, trashed ? SqlParam("2002-02-02T00:00:00Z") : SqlParam(nullptr)});
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_blob(2, as_text(s.sealed)));
  ASSERT_TRUE(st->bind_blob(3, as_text(s.nonce)));
  ASSERT_TRUE(st->run());
}

inline std::optional<qv::Json> bank_payload(const Database& db, const DataKey& key, std::int64_t id) {
  auto st = prepare_with(db, "SELECT payload, nonce FROM bank WHERE id = ?1", {id});
  if (!st || !st->step().value_or(false)) return std::nullopt;
  return open_record(key, RecordKind::bank_account, id, *st->read_bytes(0), *st->read_bytes(1));
}

inline std::optional<qv::Json> entry_record(const Database& db, const DataKey& key, std::int64_t id) {
  auto st = prepare_with(db, "SELECT payload, nonce FROM vault_entry WHERE id = ?1", {id});
  if (!st || !st->step().value_or(false)) return std::nullopt;
  return open_vault_entry(key, id, *st->read_bytes(0), *st->read_bytes(1));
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

// An App holding a migrated memory copy, a session and the open secure area.
class VaultApp {
 public:
  VaultApp();
  qv::worker::FunctionResult call(std::string_view function, qv::Json data = qv::Json::object());
  // The answer's object; fails the test on an error answer.
  qv::Json ok(std::string_view function, qv::Json data = qv::Json::object());
  // The error's code and message as "code: message".
  std::string refusal(std::string_view function, qv::Json data = qv::Json::object());
  std::int64_t save(qv::Json entry);
  [[nodiscard]] const Database& db() const { return *app.memory; }

  App app;
  std::string token;
};

}  // namespace jix::test
