// Sign-in, the first-run setup with the setup code, the setup question and `whoami`: the
// console's answers that need no session.
#pragma once

#include <optional>

#include "qvserver/src/console/console_state.hpp"

namespace qv {

// A body's JSON object; a body that isn't one counts as an empty object.
Json body_object(std::string_view body);
// The text member, or the empty text when missing or not a text.
std::string text_member(const Json& object, const char* name);
// 429 "too many {what} from this address; try again in {} minutes", the minutes rounded up, with
// the seconds in Retry-After.
Response too_many(std::string_view what, std::uint64_t seconds);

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
