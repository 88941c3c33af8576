// The port for programs: a listener of its own where a program calls the console's call table
// with a bearer token in place of a sign-in. Pages (any Origin header) are refused, refused
// tokens are throttled by address, and the calls meant for a person are kept from programs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/console/console_state.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

// The token of an Authorization value: "Bearer " (that case, one space) and a rest that is not
// empty once trimmed of white space.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// True when the path, split as the call table splits it, names a call meant for a person:
// login, setup, logout, tokens, session, or an action "enter".
bool person_only_path(std::string_view path);

// One request of the port, with Cache-Control and X-Content-Type-Options set on its answer.
Response program_port_handler(ConsoleState& state, const Request& request, const RequestContext& context);

class ProgramPortRouter final : public RouteHandler {
 public:
  explicit ProgramPortRouter(std::shared_ptr<ConsoleState> state) : state_(std::move(state)) {}
  Response handle(const Request& request, const RequestContext& context) override {
    return program_port_handler(*state_, request, context);
  }

 private:
  std::shared_ptr<ConsoleState> state_;
};

// Starts the port over the console's sign-in table (an empty one without a console). The node
// must outlive it.
Result<std::unique_ptr<Server>> start_program_port(Node& node, const ApiSettings& api, std::shared_ptr<EventLog> log,
                                                   const std::filesystem::path& log_folder,
                                                   std::shared_ptr<ConsoleSessions> sessions = {});

}  // namespace qv
