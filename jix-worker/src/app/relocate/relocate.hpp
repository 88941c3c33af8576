// jix.move: moving the database file to another folder or drive. The new file is written from
// the memory copy and checked, the key record's copy and the backup copies follow, the old file
// is set aside, and only then does jix.json name the new place. A failure before the switch
// takes the new files away again and leaves everything as it was.
//
// Runs with the App locked, on the frame-loop thread; the file copies included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jix-worker/src/app/app.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// The folder of a file's path: the path without its last component, keeping a root's
// separator ("E:\JIX\jix.db" gives "E:\JIX", "E:\jix.db" gives "E:\"); none without a separator.
std::optional<std::string> folder_of(std::string_view path);

// A full path in the fixed form: a drive letter, a colon and a backslash or slash; or a network
// or device path (two separators first).
bool is_full_path(std::string_view folder);

qv::worker::FunctionResult move_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix
