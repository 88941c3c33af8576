/*
 * Fills one event from the caller's parts, moving the texts and fields in, and hands it to the
 * log.
 */
#include "qvserver/src/node/node_log.hpp"

namespace qv {

void log_node_event(EventLog& log, LogLevel level, std::string event, std::string msg, std::string host,
                    std::vector<std::pair<std::string, Json>> fields) {
  LogEvent ev;
  ev.level = level;
  ev.event = std::move(event);
  ev.msg = std::move(msg);
  ev.host = std::move(host);
  ev.fields = std::move(fields);
  log.event(ev);
}

}  // namespace qv
