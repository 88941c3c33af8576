// The answers every call of the site administration shares: the success object, the refusal
// ({"error", "message", "success": false}) and the 404 for something that isn't there
// ({"error"}), with the texts more than one call gives, and the events of its calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pipeline/context.hpp"

namespace qv {

class SiteAdmin;
struct AdminSession;

inline constexpr std::string_view kSignInFirst = "sign in as a site administrator";
inline constexpr std::string_view kEntryRefused = "that way in has been used or has run out";

// 200, "application/json": the members with `success` true.
Response admin_success(Json members = Json::object());
// The refusal form, both texts the same.
Response admin_refusal(std::uint16_t status, std::string_view text);
// 404 {"error": text}.
Response admin_not_found(std::string_view text);
// 404 "no admin function '{name}'".
Response no_admin_function(std::string_view name);

// One event of a host, with the request's ID, in `log` (nothing when there is none).
void log_site_event(EventLog* log, std::string_view host, const RequestContext& context, LogLevel level,
                    std::string event, std::string message, std::vector<std::pair<std::string, Json>> fields = {});
// One event of the site, with its request ID, in the site's log.
void log_admin_event(const SiteAdmin& admin, const RequestContext& context, LogLevel level, std::string event,
                     std::string message, std::vector<std::pair<std::string, Json>> fields = {});
// An event of a signed-in administrator's action: `by` (the account id, 0 for a server
// administrator) first, then the fields.
void log_admin_action(const SiteAdmin& admin, const AdminSession& session, const RequestContext& context,
                      std::string event, std::string message, std::vector<std::pair<std::string, Json>> fields = {});
// "call.failed" at level error.
void log_call_failed(const SiteAdmin& admin, const RequestContext& context, std::string message);

}  // namespace qv
