// What the project and task files share inside this folder: the UTC time expression written
// into statements, the refusal of a bad argument, and the task items of a project object.
#pragma once

#include <cstdint>
#include <string>

#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

namespace jix {

// A "bad_argument" refusal with the message.
qv::worker::FunctionError bad_project_argument(std::string message);

// The task items of a project: its live tasks (open by position, then done, latest first), or
// its trashed ones (latest first); ties by id.
DbResult<qv::Json> read_task_items(const Database& db, std::int64_t project_id, bool trashed);

}  // namespace jix
