// The worker's function table: the fixed list of its function names, in registration order,
// and the handler behind each name whose subsystem is built. A name without a handler is left
// out of the manifest, so the server sees only what this worker can answer.
#pragma once

#include <span>
#include <string_view>

#include "jix-worker/src/app/app.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace jix {

using SharedApp = qv::worker::SharedApp<App>;
using JixWorker = qv::worker::Worker<App>;

// Runs with the App locked by the frame loop for the whole call; gets the call's data and,
// beside it, the whole call (its props say how and from where it came).
using LockedHandler = qv::worker::FunctionResult (*)(App&, const qv::Json&, const qv::worker::FunctionCall&);
// Gets the App's holder unlocked and locks it itself around its own reads and writes.
using SharedHandler = qv::worker::FunctionResult (*)(const SharedApp&, const qv::Json&);

struct FunctionEntry {
  std::string_view name;
  LockedHandler handler = nullptr;  // none: not built yet
};

// The 114 locked entries in registration order.
std::span<const FunctionEntry> function_table();

// The one function registered apart, with its own locking (it waits on the network).
inline constexpr std::string_view kSharedFunctionName = "shortcuts.refresh";
// Its handler; none until the shortcuts are built.
SharedHandler shared_function_handler();

// Registers every entry that has a handler, then the shared function when it has one.
void register_functions(JixWorker& worker);

}  // namespace jix
