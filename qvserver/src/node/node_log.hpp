// The node's own events: one call that builds the event and hands it to the node's log.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qvserver/src/lib/event_log.hpp"

namespace qv {

// No request ID; `host` empty for a node-wide event.
void log_node_event(EventLog& log, LogLevel level, std::string event, std::string msg, std::string host = {},
                    std::vector<std::pair<std::string, Json>> fields = {});

}  // namespace qv
