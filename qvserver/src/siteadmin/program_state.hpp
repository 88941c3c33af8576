// What the site administration shows of a host's worker program and back end: the program's
// settings, its supervisor's state, the worker's functions and whether each upstream answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"
#include "qvserver/src/proxy/proxy_route.hpp"

namespace qv {

// How long one upstream gets to accept a connection.
inline constexpr std::chrono::milliseconds kUpstreamProbeTimeout{300};

// The command path's file name, or the whole command when the path ends in none; invalid
// UTF-8 replaced.
std::string program_command_name(std::string_view command);

// {"args", "command", "folder"} of a program's settings.
Json program_json(const ProgramSpec& program);

// {"last_exit", "restarts", "started", "state"} of the slot's supervised program, taken while the
// slot is locked (the supervisor's own status lock inside it); null when it holds none.
Json slot_state_json(ProgramSlot& slot);

// Asks the slot's supervised program to start again when it is running; false when the slot
// holds none or it isn't running.
bool restart_slot_program(ProgramSlot& slot);

// One {"name", "provided"} per catalog name, in catalog order; `provided` is null while the
// worker has announced nothing.
Json function_state_list(const std::vector<std::string>& catalog,
                         const std::optional<std::vector<std::string>>& provided);

// Whether the upstream's first resolved address accepts a TCP connection within `timeout`.
bool upstream_answering(std::string_view upstream, std::chrono::milliseconds timeout);

// One {"answering", "path", "timeout_seconds", "upstream"} per route, in order; each distinct
// upstream is tried once and its routes share the result.
Json route_state_list(const std::vector<ProxyRoute>& routes,
                      std::chrono::milliseconds timeout = kUpstreamProbeTimeout);

}  // namespace qv
