// "jix.overview", the start page's summary (the database in use, its drive, the facts of the
// move dialog and the newest audit rows), and "jix.settings", the one setting the pages may
// change: the minutes after which an unused secure area closes.
//
// Every operation here runs with the App locked.
#pragma once

#include "jix-worker/src/app/app.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

inline constexpr std::int64_t kOverviewActivityRows = 20;
inline constexpr std::int64_t kMaxSecureMinutes = 720;

// The "move" object of the overview: read from the settings and the located path only (the
// drives only when the database has no fixed drive).
qv::Json move_facts(const App& app);

qv::worker::FunctionResult overview_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult settings_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix
