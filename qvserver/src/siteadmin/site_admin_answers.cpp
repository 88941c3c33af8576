/*
 * Builds the JSON answers and log events that the administration's calls share. The event
 * functions form a chain: the action form puts the administrator's id in front, the site form adds
 * the site's log and name, and the host form fills the event and writes it. The sign-in calls
 * enter at the host form, because they hold a log and a host of their own instead of a SiteAdmin.
 */
#include "qvserver/src/siteadmin/site_admin_answers.hpp"

#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {

Response admin_success(Json members) {
  // Set last, so a caller's own "success" member can't turn the answer into a failure.
  members["success"] = true;
  return json_response(200, json_dump(members));
}

Response admin_refusal(std::uint16_t status, std::string_view text) { return json_failure_answer(status, text); }

Response admin_not_found(std::string_view text) { return json_error_answer(404, text); }

Response no_admin_function(std::string_view name) {
  return admin_not_found("no admin function '" + std::string(name) + "'");
}

void log_site_event(EventLog* log, std::string_view host, const RequestContext& context, LogLevel level,
                    std::string event, std::string message, std::vector<std::pair<std::string, Json>> fields) {
  // A missing log drops the event and nothing else; the call that reports it goes on as usual.
  if (log == nullptr) return;
  LogEvent ev;
  ev.fields = std::move(fields);
  ev.event = std::move(event);
  ev.host = std::string(host);
  ev.req = context.request_id;
  ev.msg = std::move(message);
  ev.level = level;
  log->event(ev);
}

void log_admin_event(const SiteAdmin& admin, const RequestContext& context, LogLevel level, std::string event,
                     std::string message, std::vector<std::pair<std::string, Json>> fields) {
  log_site_event(admin.log.get(), admin.site_name, context, level, std::move(event), std::move(message),
                 std::move(fields));
}

void log_admin_action(const SiteAdmin& admin, const AdminSession& session, const RequestContext& context,
                      std::string event, std::string message, std::vector<std::pair<std::string, Json>> fields) {
  // "by" first: a new list rather than an insert at the front, which moves every field once more.
  std::vector<std::pair<std::string, Json>> all;
  // One slot more than the fields, for "by", so the list is allocated once.
  all.reserve(fields.size() + 1);
  all.emplace_back("by", session.id);
  for (auto& field : fields) all.push_back(std::move(field));
  log_admin_event(admin, context, LogLevel::info, std::move(event), std::move(message), std::move(all));
}

void log_call_failed(const SiteAdmin& admin, const RequestContext& context, std::string message) {
  log_admin_event(admin, context, LogLevel::error, "call.failed", std::move(message));
}

}  // namespace qv
