// The due list: what the user is reminded of now (event occurrences whose reminder time has come,
// card payments and expiries, bank-account payments and expiring vault entries), sorted by time;
// and the dismissal that stores one entry's occurrence text in its record, so that the same
// occurrence doesn't come back. Neither needs the secure area: without the data key the cards,
// accounts and vault entries show under general titles.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/events/event_row.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// The due reminders of events at the local minute `now`: one per event at most, its latest
// occurrence whose reminder time has come, unless dismissed or ended more than 30 days ago.
DbResult<std::vector<DueReminder>> event_due_reminders(const Database& db, std::int64_t now);
// Every scan's reminders merged and stably sorted by key: events, tasks, then cards, bank
// accounts and vault entries where keys are equal. Any failing scan fails the list.
DbResult<std::vector<DueReminder>> due_reminders(const Database& db, std::int64_t now,
                                                 const std::optional<DataKey>& key);
// Stores one dismissal in the column of the record `kind` names ("login", "task", "card",
// "account", anything else an event); true when exactly one live record changed.
DbResult<bool> mark_reminded(const Database& db, std::string_view kind, std::int64_t id,
                             std::string_view occurrence, std::string_view what);

qv::worker::FunctionResult events_due_function(App& app, const qv::Json& data,
                                               const qv::worker::FunctionCall& call);
qv::worker::FunctionResult events_dismiss_function(App& app, const qv::Json& data,
                                                   const qv::worker::FunctionCall& call);

}  // namespace jix
