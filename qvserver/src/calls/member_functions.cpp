// The built-in functions for a signed-in member: choosing the organization to work in, acting
// as another member of it, and changing one's own password.
#include <utility>

#include "qvserver/src/calls/site_calls.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/data/session/organizations.hpp"
#include "qvserver/src/data/session/sign_in_throttle.hpp"

namespace qv {

using namespace calls_detail;

namespace {

// The account and its memberships, read with two statements.
struct AccountRead {
  // None when the lookup found no account. That still counts as a successful read, so callers test
  // the result first and this member second.
  std::optional<SiteUser> user;
  std::vector<Membership> memberships;
};
// Stops at the first database error. An unknown id is no error here: the memberships are still
// read, and the caller decides what a missing account means.
PgResult<AccountRead> read_account(PgConnection& connection, std::string_view host, std::int64_t user_id) {
  auto user = site_user_by_id(connection, host, user_id);
  if (!user) return std::unexpected(std::move(user.error()));
  auto memberships = list_memberships(connection, user_id);
  if (!memberships) return std::unexpected(std::move(memberships.error()));
  return AccountRead{std::move(*user), std::move(*memberships)};
}

bool member_of(const std::vector<Membership>& memberships, std::int64_t organization) {
  for (const auto& m : memberships)
    if (m.tenant == organization) return true;
  return false;
}

}  // namespace

Response select_organization_call(SiteCalls& calls, const Json& argument, const Request& request,
                                  const RequestContext& context, PgConnection& connection) {
  // A JSON string such as "7" isn't an integer member and gets the 400 too.
  const auto organization = integer_member(argument, "organization");
  if (!organization) return json_failure_answer(400, "give \"organization\", an organization id");
  auto view = signed_in_session(calls, connection, request, context);
  if (!view) return std::move(view.error());
  // The session built below has no proxy_by. Switching while acting as another member would leave
  // a plain session of that member, with no record of who is behind it.
  if (view->proxy_by) return json_failure_answer(409, "stop acting as someone else before changing organization");
  if (organization_for_host(calls.memberships, request.headers))
    return json_failure_answer(409, "this site's organization is fixed by its domain");
  // The account is read again instead of relying on the roles in the session, so roles or
  // memberships changed since the sign-in take effect now.
  auto account = read_account(connection, calls.host_name, *view->user_id);
  if (!account) return answer_database_failure(calls, context.request_id, "organization", account.error());
  // The session can outlive its account; such a visitor is treated as not signed in.
  if (!account->user) return json_failure_answer(403, "sign in first");
  const SiteUser& user = *account->user;
  const auto refused = [] { return json_failure_answer(403, "you aren't a member of that organization"); };
  // Zero and negative ids are turned away before the role test below, since a role that opens any
  // organization would skip the membership test and let them through.
  if (*organization <= 0) return refused();
  const auto account_roles = account_roles_of(calls.memberships, user.roles);
  if (!any_organization_roles(calls.memberships, account_roles) && !member_of(account->memberships, *organization))
    return refused();

  // Starts from an empty view instead of changing the old one, so that roles held only in the
  // previous organization don't carry over. The roles are worked out for the new organization from
  // the account just read.
  SessionView next;
  next.tenant = *organization;
  next.user_id = user.id;
  next.user_name = user.name;
  next.roles = effective_roles(calls.memberships, account_roles, account->memberships, *organization);
  // From here on `stored` is the visitor's session. The answer's user and cookie come from it,
  // because `view` describes the one it replaced.
  auto stored = replace_session(calls.sessions, connection, request, calls.host_name, std::move(next), context.secure);
  if (!stored) return answer_database_failure(calls, context.request_id, "organization", stored.error());
  log_user_event(calls, context.request_id, LogLevel::info, "user.organization",
                 user.name + " works in organization " + std::to_string(*organization), {{"user_id", user.id}});
  return with_session_cookie(success_answer(Json{{"user", session_user_json(*stored)}, {"tenant", *organization}}),
                             *stored);
}

// Checks the caller first (signed in, not already acting, in an organization, holding a proxy
// role), then the member, and only then starts the acting session.
Response proxy_call(SiteCalls& calls, const Json& argument, const Request& request, const RequestContext& context,
                    PgConnection& connection) {
  const auto member = integer_member(argument, "user");
  if (!member) return json_failure_answer(400, "give \"user\", the id of the member to act as");
  auto view = signed_in_session(calls, connection, request, context);
  if (!view) return std::move(view.error());
  // A session records a single person behind it. Acting from within an acting session would record
  // the member being acted as, not the real one.
  if (view->proxy_by) return json_failure_answer(409, "you are already acting as someone else; stop that first");
  // The organization is needed twice below: the member must belong to it, and the member's roles
  // are worked out for it.
  if (!view->tenant) return json_failure_answer(409, "choose an organization first");
  const auto& proxy_roles = calls.memberships->proxy_roles;
  if (!roles_overlap(view->roles, proxy_roles))
    return json_failure_answer(403, "acting as a member needs the role " + joined_roles(proxy_roles));
  if (*member == *view->user_id) return json_failure_answer(400, "that is your own account");
  auto account = read_account(connection, calls.host_name, *member);
  if (!account) return answer_database_failure(calls, context.request_id, "proxy", account.error());
  // An unknown account and a member of some other organization get the same answer, so the caller
  // can't find out which ids exist elsewhere.
  if (!account->user || !member_of(account->memberships, *view->tenant))
    return json_failure_answer(404, "no such member in this organization");
  const SiteUser& user = *account->user;
  const auto account_roles = account_roles_of(calls.memberships, user.roles);
  const auto effective = effective_roles(calls.memberships, account_roles, account->memberships, view->tenant);
  // Acting as someone must not add to the caller's powers. Each account role of the member has to
  // be among the caller's roles: with {"editor", "admin"} against {"editor"}, "admin" sets `lacks`
  // and it stays set. Roles that come from the organization block only when they are proxy roles
  // the caller lacks.
  bool lacks = false;
  for (const auto& role : account_roles) lacks = lacks || !roles_overlap({role}, view->roles);
  if (lacks || proxy_role_not_held(effective, proxy_roles, view->roles))
    return json_failure_answer(403, "that member holds a role you don't; you can't act as them");

  const std::string by_name = view->user_name.value_or("");
  // The identity and roles are the member's, the organization stays the caller's, and proxy_by
  // keeps the caller's name and id for the log and for the checks that refuse calls while acting.
  SessionView acting;
  acting.tenant = view->tenant;
  acting.user_id = user.id;
  acting.user_name = user.name;
  acting.roles = effective;
  acting.proxy_by = ProxyBy{by_name, *view->user_id};
  // This returns the finished cookie text rather than a view, so the answer sets the header
  // itself.
  auto cookie = start_acting_as(calls.sessions, connection, request, calls.host_name, acting, context.secure);
  if (!cookie) return answer_database_failure(calls, context.request_id, "proxy", cookie.error());
  // Logged as a warning, where the other events here are informational, and with both ids so that
  // later actions can be traced to the caller.
  log_user_event(calls, context.request_id, LogLevel::warn, "user.proxy_started",
                 by_name + " acts as " + user.name + " in organization " + std::to_string(*view->tenant),
                 {{"user_id", *view->user_id}, {"as_user_id", user.id}});
  Json members{{"user", Json{{"name", user.name}, {"roles", effective}}},
               {"tenant", *view->tenant},
               {"proxy", Json{{"by", by_name}}}};
  return add_header_owned(success_answer(std::move(members)), "Set-Cookie", std::move(*cookie));
}

// Takes the lender rather than a connection, because the connection is given back during the slow
// password work. `first` serves only to read the session and isn't used after that.
Response set_password_call(SiteCalls& calls, const Json& argument, const Request& request,
                           const RequestContext& context, CallConnections& connections) {
  const auto current = text_member(argument, "current");
  const auto password = text_member(argument, "password");
  if (!current || !password) return json_failure_answer(400, "give \"current\" and \"password\"");
  auto first = connections.borrow();  // the one the dispatcher borrowed
  if (!first) return std::move(*connections.refusal);
  auto view = signed_in_session(calls, **first, request, context);
  if (!view) return std::move(view.error());
  if (view->proxy_by) return json_failure_answer(403, "a password can't be changed while acting as someone else");
  const std::int64_t user_id = *view->user_id;
  // Password changes count under the account id, apart from the sign-ins of its login.
  auto attempt = reserve_sign_in(calls.sign_in_throttle, context.client_ip, user_id);
  if (!attempt) return throttled_answer("attempts", attempt.error().seconds_left);

  // The connection is given back while the passwords are checked and hashed.
  auto changed = change_own_password(connections, calls.host_name, user_id, *current, *password);
  // Tested before the error itself: when no connection could be borrowed, the error is a PgError
  // that would be answered as 500, while `refusal` holds the 503 with its Retry-After.
  if (!changed && connections.refusal) return std::move(*connections.refusal);
  if (!changed) {
    // The error is one of two types: a refusal whose message is for the member, or a database
    // failure whose details go to the log.
    if (const auto* refusal = std::get_if<PasswordRefusal>(&changed.error()))
      return json_failure_answer(400, refusal->message);
    return answer_database_failure(calls, context.request_id, "password change", std::get<PgError>(changed.error()));
  }
  // A successful result can still hold false, which means the current password didn't match. This
  // is the one outcome marked as failed; a refused new password or a database error isn't.
  if (!*changed) {
    attempt->failed();
    return json_failure_answer(403, "the current password is wrong");
  }
  attempt->succeeded();
  auto lent = connections.borrow();  // the write's, still lent
  if (!lent) return std::move(*connections.refusal);
  PgConnection& connection = **lent;

  // Ends the account's sessions on this host, this one included, so a browser signed in elsewhere
  // has to use the new password. The session stored below keeps the present visitor signed in,
  // which is why the deletion has to come first.
  if (auto ended = delete_user_sessions(connection, calls.host_name, user_id); !ended)
    return answer_database_failure(calls, context.request_id, "password change", ended.error());
  SessionView fresh;
  // Keeps the organization the member was working in, or takes the host's default when none was
  // chosen.
  fresh.tenant = view->tenant ? view->tenant : calls.client_tenant;
  fresh.user_id = user_id;
  fresh.user_name = view->user_name.value_or("");
  fresh.roles = view->roles;
  auto stored = replace_session(calls.sessions, connection, request, calls.host_name, std::move(fresh), context.secure);
  if (!stored) return answer_database_failure(calls, context.request_id, "password change", stored.error());
  log_user_event(calls, context.request_id, LogLevel::info, "user.password_changed", "password changed",
                 {{"user_id", user_id}});
  return with_session_cookie(success_answer(Json{{"message", "Password changed."}}), *stored);
}

}  // namespace qv
