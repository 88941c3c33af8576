// The request wrapper every worker function runs in: the session-token check, the secure-area
// check, the storage step, the read path on the in-memory copy, the change path (the drive's
// file first, then the memory copy follows it; memory alone while the drive can't take it),
// quiet changes, the audit row, the key-record reader and the periodic tick.
//
// Every operation here runs with the App locked.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/store/database.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

template <class T>
using Answer = std::expected<T, FunctionError>;

// The wrapper's own answers.
FunctionError unauthorized_error();
FunctionError forbidden_error();
FunctionError storage_offline_error();  // retry true
// Logs "jix: database error: {}" and gives the "internal" answer that hides the database's text.
FunctionError database_error_answer(const DbError& error);

// True when data's "token" is hexadecimal text whose SHA-256 is the session's digest, while a
// memory copy is held.
bool check_token(const App& app, const qv::Json& data);
// check_token, else "unauthorized".
Answer<void> require_session(const App& app, const qv::Json& data);
// A copy of the open data key (the secure area's use is noted), else "forbidden".
Answer<DataKey> require_secure_area(App& app);
// "storage_offline" unless a memory copy is held.
Answer<void> require_database(const App& app);

// A change runs on the connection it is given and may be run twice (on the drive's file, then
// on the memory copy after a failure there): it keeps no state between runs.
using ChangeBody = std::function<DbResult<void>(const Database&)>;
using ReadBody = std::function<DbResult<void>(const Database&)>;

Answer<void> read_memory_erased(App& app, const ReadBody& read);
Answer<void> apply_change_erased(App& app, const ChangeBody& change);
Answer<void> apply_quiet_change_erased(App& app, const ChangeBody& change);

namespace detail {
template <class F>
using BodyValue = typename std::invoke_result_t<F&, const Database&>::value_type;

template <class F, class Run>
auto run_typed(App& app, F& body, Run run) -> Answer<BodyValue<F>> {
  using T = BodyValue<F>;
  if constexpr (std::is_void_v<T>) {
    return run(app, ChangeBody([&body](const Database& db) -> DbResult<void> { return body(db); }));
  } else {
    std::optional<T> value;
    auto done = run(app, ChangeBody([&body, &value](const Database& db) -> DbResult<void> {
      auto v = body(db);
      if (!v) return std::unexpected(std::move(v.error()));
      value = std::move(*v);
      return {};
    }));
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*value);
  }
}
}  // namespace detail

// The read path: `read` (DbResult<T>(const Database&)) on the memory copy.
template <class F>
auto read_memory(App& app, F&& read) {
  return detail::run_typed(app, read, read_memory_erased);
}
// The change path: the drive step, then the change on the drive's file with the memory copy
// following it, or on the memory copy alone (counted in `pending`).
template <class F>
auto apply_change(App& app, F&& change) {
  return detail::run_typed(app, change, apply_change_erased);
}
// The change path for changes that need not be counted as pending: when the drive can't take
// it now the change goes to memory alone and `memory_ahead` is set.
template <class F>
auto apply_quiet_change(App& app, F&& change) {
  return detail::run_typed(app, change, apply_quiet_change_erased);
}

// The shape of the functions that change one record named by the call's "id": the session, the
// id (a whole number, else "bad_argument" `give_id`), the storage step, then `change(db, id)`
// (DbResult<bool>) on the change path; false answers "not_found" `gone`, true answers {"id"}.
template <class F>
qv::worker::FunctionResult change_one_record(App& app, const qv::Json& data, std::string_view give_id,
                                             std::string_view gone, F&& change);

// One audit row, as a quiet change; reports nothing (without a memory copy nothing is written).
void write_audit(App& app, std::string_view action, std::string_view detail);

// The periodic step (every 2 s from the tick thread, and first thing in jix.status): closes a
// secure area left unused for the secure time, then runs the drive step.
void tick(App& app);

// The key record of the database in use: meta "key" of the memory copy, else the copy beside
// the database file.
Answer<qv::Json> read_key_record(App& app);

template <class F>
qv::worker::FunctionResult change_one_record(App& app, const qv::Json& data, std::string_view give_id,
                                             std::string_view gone, F&& change) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(qv::worker::worker_error("bad_argument", give_id));
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done = apply_change(app, [&](const Database& db) { return change(db, *id); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(qv::worker::worker_error("not_found", gone));
  return qv::Json{{"id", *id}};
}

}  // namespace jix
