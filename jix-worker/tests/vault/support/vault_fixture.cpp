#include "jix-worker/tests/vault/support/vault_fixture.hpp"

#include "jix-worker/src/app/function_table.hpp"

namespace jix::test {

VaultDb::VaultDb() {
  auto opened = open_memory_database();
  if (!opened || !migrate(*opened)) std::abort();
  db = std::move(*opened);
}

std::int64_t VaultDb::save(const qv::Json& entry) {
  auto id = save_vault_entry(db, key, checked(entry));
  EXPECT_TRUE(id && *id) << (id ? "none" : id.error().display());
  return id && *id ? **id : -1;
}

qv::Json VaultDb::record(std::int64_t id) { return entry_record(db, key, id).value_or(qv::Json()); }

void VaultDb::put_record(std::int64_t id, const qv::Json& record) {
  const Sealed s = seal_record(key, RecordKind::vault_entry, id, record);
  auto st = prepare_with(db, "UPDATE vault_entry SET payload = ?1, nonce = ?2 WHERE id = ?3", {nullptr, nullptr, id});
  ASSERT_TRUE(st && st->bind_blob(1, as_text(s.sealed)) && st->bind_blob(2, as_text(s.nonce)) && st->run());
}

VaultApp::VaultApp() : app(MachineSettings{}) {
  auto db = open_memory_database();
  if (!db || !migrate(*db)) std::abort();
  app.memory = std::move(*db);
  std::vector<std::uint8_t> raw(32, 0x11);
  app.session_digest = sha256(raw);
  token = to_hex(raw);
  app.data_key = test_key();
  app.secure_activity = Clock::now();
}

qv::worker::FunctionResult VaultApp::call(std::string_view function, qv::Json data) {
  data["token"] = token;
  for (const FunctionEntry& e : function_table()) {
    if (e.name == function && e.handler != nullptr) return e.handler(app, data, qv::worker::FunctionCall{});
  }
  ADD_FAILURE() << "no handler for " << function;
  return std::unexpected(worker_error("internal", "no handler"));
}

qv::Json VaultApp::ok(std::string_view function, qv::Json data) {
  auto r = call(function, data);
  EXPECT_TRUE(r) << function << " " << data.dump() << ": " << (r ? "" : r.error().code + ": " + r.error().message);
  return r ? *r : qv::Json();
}

std::string VaultApp::refusal(std::string_view function, qv::Json data) {
  auto r = call(function, data);
  if (r) return "(answered) " + r->dump();
  return r.error().code + ": " + r.error().message;
}

std::int64_t VaultApp::save(qv::Json entry) {
  qv::Json answer = ok("vault.save", qv::Json{{"entry", std::move(entry)}});
  return answer.is_object() && answer.contains("id") ? answer["id"].get<std::int64_t>() : -1;
}

}  // namespace jix::test
