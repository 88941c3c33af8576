// The console's route handler: the route table (page and assets, sign-in and setup, the panel
// page model's /qv endpoint, /health, the /api/ road with its checks), the plain 404, and the
// five security headers set on every answer that leaves it.
#pragma once

#include <memory>
#include <string_view>

#include "qvserver/src/console/console_state.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

// One embedded file of the console: a page or asset by path, a panel by key.
struct ConsoleResource {
  std::string_view body;
  std::string_view content_type;
  bool always = false;  // a panel served without a session
};

// The embedded page and assets (by path) and panels (by key).
const ConsoleResource* find_console_asset(std::string_view path);
const ConsoleResource* find_console_panel(std::string_view key);

class ConsoleRouter final : public RouteHandler {
 public:
  explicit ConsoleRouter(std::shared_ptr<ConsoleState> state) : state_(std::move(state)) {}
  Response handle(const Request& request, const RequestContext& context) override;
  ConsoleState& state() { return *state_; }

 private:
  std::shared_ptr<ConsoleState> state_;
};

// The routing of one request, before the security headers.
Response console_route(ConsoleState& state, const Request& request, const RequestContext& context);

// Sets Cache-Control, Content-Security-Policy, X-Frame-Options, X-Content-Type-Options and
// Referrer-Policy, replacing any of the same names.
Response with_console_headers(Response response);

// "404 Not Found", no line feed.
Response console_not_found();

}  // namespace qv
