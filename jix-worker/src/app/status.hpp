// "jix.status": the worker's state in one object, for any caller; it needs no session token
// and never answers an error. It runs the tick first, so the answer describes the state after
// the auto-lock and the drive step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

inline constexpr const char* kWorkerVersion = "0.9.0";
inline constexpr int kMinPasswordLength = 10;

// The answer object (members sorted when written).
qv::Json status_answer(App& app, const qv::Json& data);

// The function-table handler around status_answer.
qv::worker::FunctionResult status_function(App& app, const qv::Json& data,
                                           const qv::worker::FunctionCall& call);

// The length of the due list at the local minute `now` on the memory copy, taken without the
// data key: every kind of reminder counts (cards, accounts and vault entries under their
// general titles), so the count is what events.due lists with the secure area closed.
DbResult<std::size_t> count_due_reminders(const Database& memory, std::int64_t now);

}  // namespace jix
