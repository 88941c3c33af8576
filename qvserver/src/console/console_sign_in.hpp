// Sign-in, the first-run setup with the setup code, the setup question and `whoami`: the
// console's answers that need no session.
#pragma once

#include <optional>

#include "qvserver/src/console/console_state.hpp"

namespace qv {

// POST /api/login and the page function `login`.
Response console_login(ConsoleState& state, std::string_view body, const RequestContext& context);
// POST /api/setup and the page function `setup` (the request's headers and body).
Response console_setup(ConsoleState& state, const Request& request, const RequestContext& context);
// GET /api/setup: {"needed": bool}.
Response console_setup_question(ConsoleState& state);
// The page function `whoami`, signed in or not.
Response console_whoami(ConsoleState& state, const std::optional<FoundSession>& session);

// The node's name from its status; empty when the node isn't running.
std::string console_node_name(ConsoleState& state);

}  // namespace qv
