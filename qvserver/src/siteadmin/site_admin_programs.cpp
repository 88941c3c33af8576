// The "worker." and "backend." calls: the state of the site's worker program and back end, a
// replacement of the worker and a restart of the back-end program. Neither waits for the
// program; the supervisor acts on the request.
#include "qvserver/src/siteadmin/site_admin_programs.hpp"

#include <chrono>

#include "qvserver/src/siteadmin/program_state.hpp"
#include "qvserver/src/siteadmin/site_admin_answers.hpp"
#include "qvserver/src/siteadmin/site_log_tail.hpp"

namespace qv {

namespace {

// The number of log lines that the back end's status asks for.
constexpr std::size_t kOutputLines = 60;

// A missing slot becomes JSON null, so "state" is present in every status answer.
Json slot_state(const std::shared_ptr<ProgramSlot>& slot) { return slot ? slot_state_json(*slot) : Json(nullptr); }

Response worker_call(SiteAdmin& admin, const AdminSession& session, std::string_view rest,
                     const RequestContext& context) {
  // Without a worker part every "worker." name gets this 404, even an unknown one. A part whose
  // program has no link at the moment passes, and its status can still be read.
  if (!admin.worker) return admin_not_found("this site has no worker program");
  const SiteWorkerPart& worker = *admin.worker;
  if (rest == "status") {
    const Json state = slot_state(worker.slot);
    // Stays empty without a link. "ready" below is exactly whether this has a value, so an empty
    // list of functions still counts as ready.
    const auto provided = worker.handle.link ? worker_provided_functions(worker.handle) : std::nullopt;
    Json program = program_json(worker.program);
    // The cast cuts off fractions: a timeout of 1500 ms would be shown as 1.
    program["deadline_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(worker.handle.timeout).count();
    // Gives the reference below a list to bind to when there is no link to ask for a catalog.
    static const std::vector<std::string> no_catalog;
    const auto& catalog = worker.handle.link ? worker_catalog(worker.handle) : no_catalog;
    return admin_success(Json{{"functions", function_state_list(catalog, provided)},
                              {"program", std::move(program)},
                              {"ready", provided.has_value()},
                              {"state", state}});
  }
  if (rest == "replace") {
    // The link is tested first, so the request is never made without one. The request itself
    // reports whether it was accepted, and only an accepted one is logged.
    if (!worker.handle.link || !request_worker_replacement(worker.handle)) {
      return admin_refusal(409,
                           "The program isn't running just now, so there is nothing to replace. The server starts it "
                           "again by itself; look again in a moment.");
    }
    log_admin_action(admin, session, context, "site_admin.worker", "site administrator: the worker program was replaced",
                     {{"action", "replace"}});
    return admin_success(Json{{"message", "The program is being replaced."}});
  }
  // `rest` has lost its prefix, so it is put back for the text to show the name as it was called.
  return no_admin_function("worker." + std::string(rest));
}

Response backend_call(SiteAdmin& admin, const AdminSession& session, std::string_view rest,
                      const RequestContext& context) {
  if (!admin.backend) return admin_not_found("this site forwards nothing to a back end");
  const SiteBackendPart& backend = *admin.backend;
  if (rest == "status") {
    Json routes = route_state_list(backend.routes);
    Json output = Json::array();
    // Only a program that the server starts has output to show; otherwise "output" stays an empty
    // array and "program" is null, while the routes are listed either way.
    if (backend.program) {
      for (auto& line : site_log_tail(backend.logs_folder, admin.site_name, kOutputLines)) output.push_back(std::move(line));
    }
    return admin_success(Json{{"output", std::move(output)},
                              {"program", backend.program ? program_json(*backend.program) : Json(nullptr)},
                              {"routes", std::move(routes)},
                              {"state", slot_state(backend.slot)}});
  }
  if (rest == "restart") {
    // Kept apart from the next refusal, whose text promises that the server starts the program
    // again. That would be untrue for a back end somebody else runs.
    if (!backend.program) {
      return admin_refusal(409,
                           "The server doesn't start this site's back end, so it can't restart it. Whoever runs that "
                           "program restarts it.");
    }
    // A slot can be missing or can decline the restart; both get the same 409, and nothing is
    // logged.
    if (!backend.slot || !restart_slot_program(*backend.slot)) {
      return admin_refusal(409,
                           "The program isn't running just now, so there is nothing to restart. The server starts it "
                           "again by itself; look again in a moment.");
    }
    log_admin_action(admin, session, context, "site_admin.backend",
                     "site administrator: the back-end program was restarted", {{"action", "restart"}});
    return admin_success(Json{{"message", "The program is being restarted."}});
  }
  return no_admin_function("backend." + std::string(rest));
}

}  // namespace

// The data goes unused, as none of these calls takes any. The prefixes have 7 and 8 characters:
// "worker.status" becomes "status" and "backend.restart" becomes "restart".
void site_program_call(Response& out, SiteAdmin& admin, const AdminSession& session, std::string_view name,
                       const Json&, const RequestContext& context) {
  if (name.starts_with("worker.")) {
    out = worker_call(admin, session, name.substr(7), context);
  } else if (name.starts_with("backend.")) {
    out = backend_call(admin, session, name.substr(8), context);
  } else {
    // The dispatcher passes only the two prefixes; this branch keeps the promise of one answer for
    // any other caller.
    out = no_admin_function(name);
  }
}

}  // namespace qv
