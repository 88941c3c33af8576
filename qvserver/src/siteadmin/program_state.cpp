/*
 * Collects the state of a host's worker program and its upstreams as JSON. The settings and
 * function lists are plain conversions of their arguments. slot_state_json and
 * restart_slot_program look at the slot's supervisor under slot.mu, and route_state_list opens
 * real TCP connections, so it can block its caller.
 */
#include "qvserver/src/siteadmin/program_state.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/socket.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

std::string program_command_name(std::string_view command) {
  // "/opt/app/run.sh" gives "run.sh"; "/opt/app/" has an empty file name, so the whole command is
  // kept.
  const std::filesystem::path file = std::filesystem::path(std::string(command)).filename();
  return utf8_replacing(file.empty() ? command : std::string_view(file.native()));
}

Json program_json(const ProgramSpec& program) {
  Json args = Json::array();
  for (const auto& arg : program.args) args.push_back(arg);
  return Json{{"args", std::move(args)},
              {"command", program_command_name(program.command)},
              {"folder", utf8_replacing(program.cwd.native())}};
}

Json slot_state_json(ProgramSlot& slot) {
  std::optional<SupervisorStatus> status;
  {
    // Only the status copy is taken under the lock; the JSON is built after its release, so the
    // slot is held briefly.
    std::lock_guard lock(slot.mu);
    if (slot.supervisor) status = supervisor_status(*slot.supervisor);
  }
  if (!status) return nullptr;
  return Json{{"last_exit", status->last_exit ? Json(*status->last_exit) : Json(nullptr)},
              {"restarts", status->restarts},
              {"started", status->started ? Json(*status->started) : Json(nullptr)},
              {"state", status->state}};
}

bool restart_slot_program(ProgramSlot& slot) {
  std::lock_guard lock(slot.mu);
  return slot.supervisor && request_program_restart(*slot.supervisor);
}

Json function_state_list(const std::vector<std::string>& catalog,
                         const std::optional<std::vector<std::string>>& provided) {
  Json out = Json::array();
  for (const auto& name : catalog) {
    // Null means nothing is announced yet. An announced but empty list is different: it gives
    // false for each name.
    Json state = nullptr;
    if (provided) state = std::find(provided->begin(), provided->end(), name) != provided->end();
    out.push_back(Json{{"name", name}, {"provided", std::move(state)}});
  }
  return out;
}

bool upstream_answering(std::string_view upstream, std::chrono::milliseconds timeout) {
  const auto target = split_upstream(upstream);
  if (!target) return false;
  // `timeout` is handed to the connect alone and doesn't limit this name lookup.
  const auto addresses = platform::resolve_tcp(target->host, target->port);
  if (!addresses || addresses->empty()) return false;
  // The connection closes as it goes out of scope.
  return platform::Socket::connect_tcp(addresses->front(), timeout).has_value();
}

Json route_state_list(const std::vector<ProxyRoute>& routes, std::chrono::milliseconds timeout) {
  // Lives for one call, so results are shared between routes but not between calls. Upstreams are
  // tried one after another: five that stay silent at 300 ms each take about 1.5 s, name lookups
  // aside.
  std::map<std::string, bool, std::less<>> answering;
  Json out = Json::array();
  for (const auto& route : routes) {
    auto it = answering.find(route.upstream);
    if (it == answering.end()) it = answering.emplace(route.upstream, upstream_answering(route.upstream, timeout)).first;
    // A route timeout is shown in whole seconds, with a fraction cut off.
    out.push_back(Json{{"answering", it->second},
                       {"path", route.path},
                       {"timeout_seconds",
                        std::chrono::duration_cast<std::chrono::seconds>(route.timeout).count()},
                       {"upstream", route.upstream}});
  }
  return out;
}

}  // namespace qv
