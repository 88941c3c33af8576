// The node's own events: `log_node_event` builds the event and hands it to the node's log (it
// lives with the event log, so that lower folders report the same way).
#pragma once

#include "qvserver/src/lib/event_log.hpp"
