// Reading the node's settings again while it runs: every host brought in line with them one at
// a time (unchanged hosts untouched, changed ones replaced once the new one runs, hosts gone
// stopped), and the thread that does so whenever a site administration asks for it.
#pragma once

#include <memory>
#include <string_view>

#include "qvserver/src/node/node.hpp"
#include "qvserver/src/node/node_status.hpp"

namespace qv {

// Reads the settings file the running node's settings came from and applies it. Never fails as
// a whole: every failure is a text of the result. Logs each problem of the settings read as
// "config.problem" (at error or warn by its severity, with the fields file, key and severity),
// and "config.reloaded" once applied. A running host whose settings have errors keeps its
// running version: its last problem says "host "{name}" kept as it was".
ReloadResult reload_node(Node& node);

// reload_node for somebody who asked, with its one "config.reloaded" line: "settings read
// again for {asker}: {}" with the actions joined by "; " (or "nothing changed"), at warn when
// the reload reported problems, and the field actions once applied.
ReloadResult reload_node_for(Node& node, std::string_view asker);

// Starts the thread "reload", which serves the node's reload requests for as long as somebody
// else holds the node: it keeps only a weak reference, takes a strong one for one reload, and
// ends within about a second once the node is gone. A thread that can't be started is ignored.
void spawn_reload_thread(const std::shared_ptr<Node>& node);

}  // namespace qv
