/*
 * Writes and reads sealed rows directly in the card, bank and vault_entry tables, and builds an
 * App on an in-memory database with the session and secure area already open. SecureApp::call adds
 * the session token to the arguments and runs the handler it finds in function_table; ok, refusal
 * and id_of go through call and reduce its result to what a test compares. The token and
 * app.session_digest must come from the same bytes.
 */
#include "jix-worker/tests/cards/support/cards_fixture.hpp"

#include "jix-worker/src/app/function_table.hpp"

namespace jix::test {

void put_sealed_row(const Database& db, const DataKey& key, RecordKind kind, std::int64_t id, const qv::Json& payload,
                    bool trashed) {
  // Kind and id go into the sealing, and sealed_payload hands the same pair to open_record.
  const Sealed s = seal_record(key, kind, id, payload);
  const std::string table = kind == RecordKind::card ? "card" : kind == RecordKind::bank_account ? "bank" : "vault_entry";
  // The two nulls hold ?2 and ?3 until the blobs are bound below.
  auto st = prepare_with(db,
                         "INSERT INTO " + table +
                             " (id, payload, nonce, deleted_at, created, updated) VALUES (?1, ?2, ?3, ?4, "
                             "'2001-01-01T00:00:00Z', '2001-01-01T00:00:00Z')",
                         {id, nullptr, nullptr, trashed ? SqlParam("2002-02-02T00:00:00Z") : SqlParam(nullptr)});
  // A fatal assertion leaves only this helper; the calling test runs on.
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_blob(2, as_text(s.sealed)));
  ASSERT_TRUE(st->bind_blob(3, as_text(s.nonce)));
  ASSERT_TRUE(st->run());
}

std::optional<qv::Json> sealed_payload(const Database& db, const DataKey& key, RecordKind kind, std::int64_t id) {
  auto st = prepare_with(db,
                         kind == RecordKind::card ? "SELECT payload, nonce FROM card WHERE id = ?1"
                         : kind == RecordKind::bank_account ? "SELECT payload, nonce FROM bank WHERE id = ?1"
                                                            : "SELECT payload, nonce FROM vault_entry WHERE id = ?1",
                         {id});
  if (!st || !st->step().value_or(false)) return std::nullopt;
  return open_record(key, kind, id, *st->read_bytes(0), *st->read_bytes(1));
}

SecureApp::SecureApp() : app(MachineSettings{}) {
  auto db = open_memory_database();
  // ASSERT macros can't be used in a constructor, so a failed setup aborts.
  if (!db || !migrate(*db)) std::abort();
  app.memory = std::move(*db);
  std::vector<std::uint8_t> raw(32, 0x11);
  app.session_digest = sha256(raw);
  token = to_hex(raw);
  app.data_key = test_key();
  app.secure_activity = Clock::now();
}

qv::worker::FunctionResult SecureApp::call(std::string_view function, qv::Json data) {
  // Replaces a token the caller passed.
  data["token"] = token;
  for (const FunctionEntry& e : function_table()) {
    if (e.name == function && e.handler != nullptr) return e.handler(app, data, qv::worker::FunctionCall{});
  }
  ADD_FAILURE() << "no handler for " << function;
  return std::unexpected(worker_error("internal", "no handler"));
}

qv::Json SecureApp::ok(std::string_view function, qv::Json data) {
  auto r = call(function, data);
  EXPECT_TRUE(r) << function << " " << data.dump() << ": " << (r ? "" : r.error().code + ": " + r.error().message);
  return r ? *r : qv::Json();
}

std::string SecureApp::refusal(std::string_view function, qv::Json data) {
  auto r = call(function, data);
  // The prefix makes an unexpected success visible in a failed comparison.
  if (r) return "(answered) " + r->dump();
  return r.error().code + ": " + r.error().message;
}

std::int64_t SecureApp::id_of(std::string_view function, qv::Json data) {
  qv::Json answer = ok(function, std::move(data));
  // A failed call gives a null answer, so it also ends as -1.
  return answer.is_object() && answer.contains("id") ? answer["id"].get<std::int64_t>() : -1;
}

}  // namespace jix::test
