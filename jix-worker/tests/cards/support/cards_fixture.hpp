// An App with a schema-built memory copy, a session and the secure area open on a fixed test
// key, for the tests of the sealed records (cards, bank accounts, vault entries); and the SQL
// helpers they share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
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

// A sealed row of the kind's table ("bank", "card" or "vault_entry") with this payload.
void put_sealed_row(const Database& db, const DataKey& key, RecordKind kind, std::int64_t id, const qv::Json& payload,
                    bool trashed = false);
inline void put_bank_account(const Database& db, const DataKey& key, std::int64_t id, const qv::Json& payload,
                             bool trashed = false) {
  put_sealed_row(db, key, RecordKind::bank_account, id, payload, trashed);
}
inline void put_card(const Database& db, const DataKey& key, std::int64_t id, const qv::Json& payload,
                     bool trashed = false) {
  put_sealed_row(db, key, RecordKind::card, id, payload, trashed);
}

inline void put_vault_entry(const Database& db, const DataKey& key, std::int64_t id, const qv::Json& payload,
                            bool trashed = false) {
  put_sealed_row(db, key, RecordKind::vault_entry, id, payload, trashed);
}

// The stored record of a row, none when there is no row or it doesn't open.
std::optional<qv::Json> sealed_payload(const Database& db, const DataKey& key, RecordKind kind, std::int64_t id);
inline std::optional<qv::Json> bank_payload(const Database& db, const DataKey& key, std::int64_t id) {
  return sealed_payload(db, key, RecordKind::bank_account, id);
}
inline std::optional<qv::Json> card_payload(const Database& db, const DataKey& key, std::int64_t id) {
  return sealed_payload(db, key, RecordKind::card, id);
}

// An App holding a migrated memory copy, a session and the open secure area.
class SecureApp {
 public:
  SecureApp();
  qv::worker::FunctionResult call(std::string_view function, qv::Json data = qv::Json::object());
  // The answer's object; fails the test on an error answer.
  qv::Json ok(std::string_view function, qv::Json data = qv::Json::object());
  // The error's code and message as "code: message".
  std::string refusal(std::string_view function, qv::Json data = qv::Json::object());
  // The "id" of a passing call.
  std::int64_t id_of(std::string_view function, qv::Json data);
  [[nodiscard]] const Database& db() const { return *app.memory; }

  App app;
  std::string token;
};

}  // namespace jix::test
