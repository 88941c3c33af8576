// The built-in account functions (names beginning "qv."): the dispatcher, the steps they share,
// and sign-in, sign-out, the end of acting as another member, and who is signed in.
#include <utility>

#include "qvserver/src/calls/site_calls.hpp"
#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/data/session/organizations.hpp"
#include "qvserver/src/data/session/sign_in_throttle.hpp"
#include "qvserver/src/lib/text_join.hpp"

namespace qv {

using namespace calls_detail;

namespace calls_detail {

// The organization found from the request's host comes first; the client's fixed tenant is only
// the fallback. With neither, the result is empty.
std::optional<std::int64_t> request_organization(const SiteCalls& calls, const Request& request) {
  if (auto organization = organization_for_host(calls.memberships, request.headers)) return organization;
  return calls.client_tenant;
}

PgResult<SessionView> read_session(SiteCalls& calls, PgConnection& connection, const Request& request,
                                   const RequestContext& context) {
  return resolve_session(calls.sessions, connection, request, calls.host_name, request_organization(calls, request),
                         context.secure);
}

// For functions that need a signed-in user. The error side is already a finished answer, so a
// caller can return it as it is: 500 when the session can't be read, 403 when it has no user.
std::expected<SessionView, Response> signed_in_session(SiteCalls& calls, PgConnection& connection,
                                                       const Request& request, const RequestContext& context) {
  auto view = read_session(calls, connection, request, context);
  if (!view) return std::unexpected(answer_database_failure(calls, context.request_id, "session", view.error()));
  if (!view->user_id) return std::unexpected(json_failure_answer(403, "sign in first"));
  return std::move(*view);
}

// Sets "success" last, so it overrides a member of that name. The answers depend on who is asking,
// hence no-store: a cache must not keep one and give it to somebody else.
Response success_answer(Json members) {
  members["success"] = true;
  return add_header(json_response(200, json_dump(members)), "Cache-Control", "no-store");
}

// A missing member and one of another type look the same to the caller, while an empty string
// counts as given.
std::optional<std::string> text_member(const Json& argument, std::string_view name) {
  const Json& value = data_member(argument, name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::int64_t> integer_member(const Json& argument, std::string_view name) {
  // whole_number takes JSON integers only: 1.0 and 1e3 arrive as floats and count as missing.
  return whole_number(data_member(argument, name));
}

// Does nothing without a logger, so callers needn't test for one.
void log_user_event(const SiteCalls& calls, std::string_view request_id, LogLevel level, std::string event,
                    std::string message, std::vector<std::pair<std::string, Json>> fields) {
  if (!calls.logger) return;
  LogEvent ev;
  ev.fields = std::move(fields);
  ev.event = std::move(event);
  ev.host = calls.host_name;
  ev.req = std::string(request_id);
  ev.msg = std::move(message);
  ev.level = level;
  calls.logger->event(ev);
}

// The same wait is given twice: in minutes for people to read, and in exact seconds in Retry-After
// for programs.
Response throttled_answer(std::string_view what, std::uint64_t seconds) {
  return add_header_owned(json_failure_answer(429, "too many failed " + std::string(what) + "; try again in " +
                                                       wait_in_minutes(seconds)),
                          "Retry-After", std::to_string(seconds));
}

// A view carries a cookie only when the browser has to be given one. An answer built from a view
// should pass through here, or that cookie is lost.
Response with_session_cookie(Response answer, const SessionView& view) {
  if (view.set_cookie) return add_header_owned(std::move(answer), "Set-Cookie", *view.set_cookie);
  return answer;
}

Json organizations_json(const std::vector<Membership>& memberships) {
  Json list = Json::array();
  for (const auto& m : memberships) list.push_back(Json{{"id", m.tenant}, {"roles", m.roles}});
  return list;
}

std::string joined_roles(const std::vector<std::string>& roles) { return join_texts(roles, " or "); }

}  // namespace calls_detail

// An empty list on either side gives false. Names are compared exactly, including case.
bool roles_overlap(const std::vector<std::string>& roles, const std::vector<std::string>& names) {
  for (const auto& role : roles)
    for (const auto& name : names)
      if (role == name) return true;
  return false;
}

// True as soon as one role is a proxy role that the holder lacks. With proxy roles {admin}, the
// roles {editor, admin} against held {editor} give true, because of admin; {editor} alone gives
// false, since it isn't a proxy role.
bool proxy_role_not_held(const std::vector<std::string>& roles, const std::vector<std::string>& proxy_roles,
                         const std::vector<std::string>& held) {
  for (const auto& role : roles)
    if (roles_overlap({role}, proxy_roles) && !roles_overlap({role}, held)) return true;
  return false;
}

// A missing name is written as null, so the member is present either way.
Json session_user_json(const SessionView& view) {
  return Json{{"name", view.user_name ? Json(*view.user_name) : Json(nullptr)}, {"roles", view.roles}};
}

// The database's own text goes to the log together with the failed action; the client gets only a
// fixed sentence.
Response answer_database_failure(const SiteCalls& calls, std::string_view request_id, std::string_view action,
                                 const PgError& error) {
  log_call_failure(calls, request_id, std::string(action) + ": " + error.text());
  return json_failure_answer(500, "database error; see the server log");
}

namespace {

Json tenant_json(const std::optional<std::int64_t>& tenant) { return tenant ? Json(*tenant) : Json(nullptr); }

// Needs both memberships and at least one proxy role. The dispatcher uses it to hide the two proxy
// names.
bool proxy_offered(const SiteCalls& calls) { return calls.memberships && !calls.memberships->proxy_roles.empty(); }

// The sign-in gives its connection back while the password is checked (check_site_login).
Response login_call(SiteCalls& calls, const Json& argument, const Request& request, const RequestContext& context,
                    CallConnections& connections) {
  const auto login = text_member(argument, "login");
  const auto password = text_member(argument, "password");
  if (!login || !password) return json_failure_answer(400, "give \"login\" and \"password\"");
  // The attempt is reserved before the password is looked at, so a throttled client gets its 429
  // without a password check. The outcome is reported back to this reservation further down.
  auto attempt = reserve_sign_in(calls.sign_in_throttle, context.client_ip, std::optional<std::string_view>(*login));
  if (!attempt) return throttled_answer("sign-ins", attempt.error().seconds_left);

  auto found = check_site_login(connections, calls.host_name, *login, *password);
  // A refused connection is tested before the general error, because it already holds its own
  // finished answer.
  if (!found && connections.refusal) return std::move(*connections.refusal);
  if (!found) return answer_database_failure(calls, context.request_id, "sign-in", found.error());
  // The result has two layers: the outer one fails on a database error, and the inner one is empty
  // when the login doesn't match. Only the second is reported as a failed attempt, and the answer
  // doesn't say which of the two values was wrong.
  if (!*found) {
    attempt->failed();
    return json_failure_answer(403, "wrong login or password");
  }
  const SiteUser& user = **found;
  attempt->succeeded();
  // The connection of the sign-in's write, still lent.
  auto lent = connections.borrow();
  // Borrowed again because the password check gives connections back, so the one the dispatcher
  // borrowed can't be relied on here.
  if (!lent) return std::move(*connections.refusal);
  PgConnection& connection = **lent;

  auto member = member_view(calls.memberships, calls.client_tenant, connection, user, request.headers);
  if (!member) return answer_database_failure(calls, context.request_id, "sign-in", member.error());
  // Built from nothing, not from the request's old session, and proxy_by is left unset, so a
  // sign-in doesn't begin as acting for someone else.
  SessionView view;
  view.tenant = member->tenant;
  view.user_id = member->user_id;
  view.roles = member->roles;
  view.user_name = member->user_name;
  // The view is moved away here. Everything after this uses the stored one, which also brings the
  // cookie for the answer.
  auto stored = replace_session(calls.sessions, connection, request, calls.host_name, std::move(view), context.secure);
  if (!stored) return answer_database_failure(calls, context.request_id, "sign-in", stored.error());

  log_user_event(calls, context.request_id, LogLevel::info, "user.signed_in", user.name + " signed in",
                 {{"user_id", user.id}});
  Json members{{"user", session_user_json(*stored)}, {"tenant", tenant_json(stored->tenant)}};
  // Sites without memberships leave these three members out altogether. On the others,
  // "organizations" is an empty list when no memberships were read.
  if (calls.memberships) {
    members["organizations"] = organizations_json(member->memberships.value_or(std::vector<Membership>{}));
    members["choose"] = member->must_choose;
    members["any_organization"] =
        any_organization_roles(calls.memberships, account_roles_of(calls.memberships, user.roles)).has_value();
  }
  return with_session_cookie(success_answer(std::move(members)), *stored);
}

// qv.logout and qv.proxy_end: acting ends first; only a member not acting signs out.
Response sign_out_call(SiteCalls& calls, bool logout, const Request& request, const RequestContext& context,
                       PgConnection& connection) {
  auto view = read_session(calls, connection, request, context);
  if (!view) return answer_database_failure(calls, context.request_id, "session", view.error());
  // Read before the session is changed, since the log entry, the choice below and "was_proxy" all
  // depend on the state at the start.
  const bool acting = view->proxy_by.has_value();
  if (acting)
    log_user_event(calls, context.request_id, LogLevel::warn, "user.proxy_ended",
                   view->proxy_by->name + " stops acting as " + view->user_name.value_or(""),
                   {{"user_id", view->proxy_by->id}, {"as_user_id", view->user_id.value_or(0)}});
  // Only qv.logout from a member who isn't acting reaches end_session. While acting, qv.logout
  // does the same as qv.proxy_end, and "was_proxy": true tells the client that it was the acting
  // that ended.
  auto cleared = acting || !logout
                     ? end_acting_as(calls.sessions, connection, request, calls.host_name, context.secure)
                     : end_session(calls.sessions, connection, request, calls.host_name, context.secure);
  if (!cleared) return answer_database_failure(calls, context.request_id, "sign-out", cleared.error());
  // The cookie comes from the ending itself and not from the view, so with_session_cookie isn't
  // used here.
  return add_header_owned(success_answer(Json{{"was_proxy", acting}}), "Set-Cookie", std::move(*cleared));
}

// Having no user isn't an error here, unlike in signed_in_session: the answer is still 200, with
// "signed_in" false and a null user.
Response whoami_call(SiteCalls& calls, const Request& request, const RequestContext& context,
                     PgConnection& connection) {
  auto view = read_session(calls, connection, request, context);
  if (!view) return answer_database_failure(calls, context.request_id, "session", view.error());
  const bool signed_in = view->user_id.has_value();
  const bool acting = view->proxy_by.has_value();
  Json members{{"signed_in", signed_in},
               {"user", signed_in ? session_user_json(*view) : Json(nullptr)},
               {"tenant", tenant_json(view->tenant)}};
  if (acting) members["proxy"] = Json{{"by", view->proxy_by->name}};
  if (calls.memberships && signed_in) {
    // Given only when true, so a client must read its absence as no. It is left out while acting,
    // even if the roles of the member acted as would allow it.
    if (!acting && roles_overlap(view->roles, calls.memberships->proxy_roles)) members["may_proxy"] = true;
    // Listed from the database at each call, so the answer doesn't depend on what was known at
    // sign-in.
    auto memberships = list_memberships(connection, *view->user_id);
    if (!memberships) return answer_database_failure(calls, context.request_id, "session", memberships.error());
    members["organizations"] = organizations_json(*memberships);
    members["any_organization"] =
        any_organization_roles(calls.memberships, account_roles_of(calls.memberships, view->roles)).has_value();
  }
  return with_session_cookie(success_answer(std::move(members)), *view);
}

}  // namespace

// The order of the steps decides the answer: a name is refused or found unknown before a
// connection is borrowed, so such calls cost the database nothing. A new function has to be added
// both to the known names and to the chain at the end.
Response run_builtin_account_function(SiteCalls& calls, std::string_view name, const Json& argument,
                                      const Request& request, const RequestContext& context) {
  // 1. The site administration's names go to the handler's own sign-in (no store, a table of
  // its own), before any accounts check or connection.
  if (name.starts_with("qv.site_admin."))
    return site_admin_sign_in(calls.site_admin_sign_in, name.substr(14), argument, request, context);
  // 2. Sites that keep no accounts in the server's tables.
  const bool account_only = name == "qv.login" || name == "qv.proxy" || name == "qv.set_password" ||
                            name == "qv.select_organization";
  // Only the names that need an account are refused; qv.logout and qv.whoami go on. Since this
  // comes before the check for known names, qv.proxy on such a site answers 403 and not 404.
  if (!calls.uses_server_accounts && account_only)
    return json_failure_answer(403, "this site doesn't use the server's accounts");
  // 3. The names this site offers.
  const bool known = name == "qv.login" || name == "qv.logout" || name == "qv.whoami" ||
                     name == "qv.set_password" ||
                     ((name == "qv.proxy" || name == "qv.proxy_end") && proxy_offered(calls)) ||
                     (name == "qv.select_organization" && calls.memberships);
  // Functions this site doesn't offer get the same 404 as names that don't exist.
  if (!known) return json_error_answer(404, "no function '" + std::string(name) + "'");
  // 4. A connection for the function; sign-in and password change give theirs back while they
  // check a password.
  CallConnections connections(calls, context.request_id);
  auto lent = connections.borrow();
  if (!lent) return std::move(*connections.refusal);
  // Only for functions that keep the connection throughout. Sign-in and password change get the
  // CallConnections object instead, because this reference may not outlast their password check.
  PgConnection& connection = **lent;
  // 5. The function.
  if (name == "qv.login") return login_call(calls, argument, request, context, connections);
  if (name == "qv.logout") return sign_out_call(calls, true, request, context, connection);
  if (name == "qv.proxy_end") return sign_out_call(calls, false, request, context, connection);
  if (name == "qv.whoami") return whoami_call(calls, request, context, connection);
  if (name == "qv.select_organization") return select_organization_call(calls, argument, request, context, connection);
  if (name == "qv.proxy") return proxy_call(calls, argument, request, context, connection);
  // No test is needed: of the names that pass the check in step 3, qv.set_password is the only one
  // left here.
  return set_password_call(calls, argument, request, context, connections);
}

}  // namespace qv
