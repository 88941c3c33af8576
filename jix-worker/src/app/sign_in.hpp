// Signing in and the secure area: the session, the lock-out, set-up of a new or an existing
// database, unlocking and locking, and the handlers that change how the data key is wrapped
// (a new master password, the recovery key, recovery, reset) or settle a conflict between the
// drive's file and the memory copy.
//
// Every operation here runs with the App locked.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

// A data key held by a handler for one call; overwritten with zeros when it goes.
class HeldKey {
 public:
  explicit HeldKey(const DataKey& key) : key_(key) {}
  ~HeldKey() { wipe(key_); }
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;
  [[nodiscard]] const DataKey& operator*() const { return key_; }

 private:
  DataKey key_;
};

// The first steps of the functions on sealed records: the session, then the secure area (before
// any argument, so a refused argument still counts as activity there). On success `key` holds
// the data key's copy for the call.
std::optional<FunctionError> open_secure_call(App& app, const qv::Json& data, std::optional<HeldKey>& key);

// The functions that change one sealed record named by the call's "id": open_secure_call, the id
// (a whole number, else "bad_argument" `give_id`), the storage step, then change(db, key, id)
// (DbResult<bool>) on the change path; false answers "not_found" `gone`, true answers {"id"}.
template <class F>
FunctionResult change_sealed_record(App& app, const qv::Json& data, std::string_view give_id, std::string_view gone,
                                    F&& change) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(qv::worker::worker_error("bad_argument", give_id));
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done = apply_change(app, [&](const Database& db) { return change(db, **key, *id); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(qv::worker::worker_error("not_found", gone));
  return qv::Json{{"id", *id}};
}

// The functions that show one sealed record named by the call's "id": as change_sealed_record,
// with read(db, key, id) (DbResult<std::optional<Json>>) on the memory copy; none answers
// "not_found" `gone`.
template <class F>
FunctionResult read_sealed_record(App& app, const qv::Json& data, std::string_view give_id, std::string_view gone,
                                  F&& read) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(qv::worker::worker_error("bad_argument", give_id));
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto found = read_memory(app, [&](const Database& db) { return read(db, **key, *id); });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(qv::worker::worker_error("not_found", gone));
  return std::move(**found);
}

// The lists of sealed records: open_secure_call, "deleted" (only the JSON value true lists the
// trash), the storage step, then list(db, key, deleted) on the memory copy.
template <class F>
FunctionResult list_sealed_records(App& app, const qv::Json& data, F&& list) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  const qv::Json& flag = member_or_null(data, "deleted");
  const bool deleted = flag.is_boolean() && flag.get<bool>();
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  return read_memory(app, [&](const Database& db) { return list(db, **key, deleted); });
}

// 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, as IP address text.
bool is_loopback_peer(std::string_view peer);
// Secrets travel only over HTTPS or from this machine: "forbidden" for a call whose props say
// it came over plain HTTP from another machine. A call without props (the pipes themselves)
// passes.
Answer<void> refuse_secret_over_plain(const FunctionCall& call);
// The reset is only done from this machine: a loopback peer, or no props.
Answer<void> refuse_remote_reset(const FunctionCall& call);

// The call's text argument `name`, else "bad_argument" "give \"name\"".
Answer<std::string_view> text_argument(const qv::Json& data, std::string_view name);
// A new master password has at least 10 scalar values.
Answer<void> check_new_password(std::string_view password);

// Loads the database found by locate_database when no memory copy is held; true when this call
// loaded it ("storage_offline" when there is none, the load's answer when it fails).
Answer<bool> hold_database(App& app);

// Starts a session with the secure area open on `key`; gives {"token": 64 hex digits}.
qv::Json begin_session(App& app, const DataKey& key);
// Opens the secure area on `key` (replacing a key held; `key` is wiped), clears the count of
// wrong secrets, writes the audit row "secure area unlocked" with `detail` and brings the
// sealed records up to date.
void open_secure_area(App& app, DataKey& key, std::string_view detail);
// "too_many" while the lock-out lasts (whole seconds, rounded up).
Answer<void> check_lockout(const App& app);
// One more wrong secret; from the fifth in a row on, a lock-out of 30 s, 60 s, then 120 s.
void count_wrong_password(App& app);

// The cards' and bank accounts' own operations on their record shape.
struct RecordReshaper {
  std::function<DbResult<bool>(const Database&, const DataKey&)> needs_reshaping;
  std::function<DbResult<void>(const Database&, const DataKey&)> reshape;
};
RecordReshaper card_and_bank_reshaper();
// After the secure area opens: brings sealed cards and bank accounts into today's shape while
// the drive is ready, as one change. Failures are logged, never reported.
void bring_records_up_to_date(App& app, const RecordReshaper& reshaper = card_and_bank_reshaper());

// The reset's one change: the sealed data and every record that wrapped the old key go, the new
// key record comes, and the reset's audit row, all in one transaction on `db`.
DbResult<void> reset_sealed_data(const Database& db, std::string_view key_record_text);

// The handlers.
FunctionResult setup_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult unlock_function(App& app, const qv::Json& data, const FunctionCall& call);
// jix.unlock's steps after its origin check: the lock-out, "password", the database held, the
// key record opened, the session begun.
FunctionResult unlock_with_password(App& app, const qv::Json& data);
FunctionResult lock_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult clear_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult secure_unlock_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult secure_lock_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult change_password_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult recovery_make_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult recovery_remove_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult recover_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult reset_function(App& app, const qv::Json& data, const FunctionCall& call);
FunctionResult resolve_function(App& app, const qv::Json& data, const FunctionCall& call);

}  // namespace jix
