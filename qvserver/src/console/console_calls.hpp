// The console's calls: `console_execute` (the page calls ?/execute/<function>, with the
// page-call road's checks), `console_api` (the call table under /api/), and `console_health`.
#pragma once

#include <optional>
#include <string>

#include "qvserver/src/console/console_state.hpp"

namespace qv {

// Who a call of the table runs for: a signed-in administrator, or a program ("token:{name}",
// with empty tokens).
struct ConsoleCaller {
  std::string token;
  std::string name;
  std::string csrf;
};

// A page call whose function name and body the router has checked; `data` is null when absent.
Response console_execute(ConsoleState& state, std::string_view function, const Json& data, const Request& request,
                         const RequestContext& context);

// One call of the table; the request's path still begins with /api/.
Response console_api(ConsoleState& state, const Request& request, const RequestContext& context,
                     const ConsoleCaller& caller);

// GET and HEAD /health, with no sign-in.
Response console_health(Node* node);

}  // namespace qv
