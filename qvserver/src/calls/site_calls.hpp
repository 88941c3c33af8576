// A host's page-call handler: the endpoint at the paths of the host's page-call routes, which
// serves the site's file resources and runs its functions (the built-in account functions, the
// data layer's models, queries and object types, and the functions of the host's worker).
// Everything a call needs per host lives here; it is built once when the host starts and only
// read afterwards, except for what sits behind its own locks and atomics.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/data/data_error.hpp"
#include "qvserver/src/data/model/model_command.hpp"
#include "qvserver/src/data/orb/object_type.hpp"
#include "qvserver/src/data/query/query_runner.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/data/session/organizations.hpp"
#include "qvserver/src/data/session/sessions.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/failure_table.hpp"
#include "qvserver/src/pg/pool.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"
#include "qvserver/src/siteadmin/site_admin_sign_in.hpp"
#include "qvserver/src/worker/worker_link.hpp"

namespace qv {

// Failed sign-ins and password changes allowed per client and login (or account), and per client.
inline constexpr std::uint32_t kSignInsPerLogin = 5;
inline constexpr std::uint32_t kSignInsPerAddress = 30;

class SiteCalls final : public RouteHandler {
 public:
  SiteCalls() = default;
  SiteCalls(const SiteCalls&) = delete;
  SiteCalls& operator=(const SiteCalls&) = delete;

  Response handle(const Request& request, const RequestContext& context) override;

  std::optional<std::int64_t> client_tenant;
  std::vector<std::string> call_paths;
  std::map<std::string, Resource> resources;
  std::string host_name;
  std::optional<MembershipSettings> memberships;
  SessionSettings sessions;
  std::shared_ptr<RouteHandler> inner;
  // Node-based maps: the entries hold locks and never move.
  std::unordered_map<std::string, ModelEntry> models;
  std::unordered_map<std::string, QueryEntry> queries;
  SignInThrottle sign_in_throttle{kSignInsPerLogin, kSignInsPerAddress};
  std::shared_ptr<PgPool> pool;          // none: the host has no database connection
  std::optional<WorkerHandle> worker;    // set by the node before the handler is shared
  std::shared_ptr<EventLog> logger;
  bool uses_server_accounts = true;
  // The page functions "qv.site_admin.*": the host's name, no store, an empty table of its own.
  SiteAdminSignIn site_admin_sign_in;
};

// Copies what the calls need from the host's settings; `pool` may be null. Never fails.
std::shared_ptr<SiteCalls> new_site_calls(const HostSettings& settings, std::shared_ptr<RouteHandler> inner,
                                          std::shared_ptr<PgPool> pool, std::shared_ptr<EventLog> logger);

// The endpoint itself: the path, the address form, the name and the method, then the resource
// or the call; any other path goes to `inner`.
Response handle_call_endpoint(SiteCalls& calls, const Request& request, const RequestContext& context);
Response serve_resource(const SiteCalls& calls, std::string_view key, const Request& request);
// The origin, media type and body checks, then the dispatch by name.
Response execute_call(SiteCalls& calls, std::string_view name, const Request& request,
                      const RequestContext& context);

// --- Data and worker calls ---

// A connection borrowed for at most 5 s, or the 503 to answer.
std::expected<PooledConnection, Response> call_db_connection(SiteCalls& calls, std::string_view request_id);

// The connections of a function that gives its own back while it checks or hashes a password:
// each borrow as `call_db_connection` makes it; when one fails, `refusal` holds its 503.
class CallConnections final : public ConnectionLender {
 public:
  CallConnections(SiteCalls& calls, std::string_view request_id) : calls_(calls), request_id_(request_id) {}
  PgResult<PgConnection*> borrow() override;
  void give_back() override { held_.reset(); }
  std::optional<Response> refusal;

 private:
  SiteCalls& calls_;
  std::string_view request_id_;
  std::optional<PooledConnection> held_;
};

// What a data call runs once the session is read: the runner of a model, query or object type,
// giving the answer's JSON text.
using DataRunner = std::function<DataResult<std::string>(PgConnection&, const SessionView&)>;

// Borrows a connection, reads the session, checks `roles` and runs `runner`; answers its value
// unwrapped, or the failure of the data layer.
Response handle_data_call(SiteCalls& calls, std::string_view name, const std::vector<std::string>& roles,
                          const Request& request, const RequestContext& context, const DataRunner& runner);
Response handle_model_call(SiteCalls& calls, std::string_view name, ModelEntry& entry, const Request& request,
                           const RequestContext& context, const Json& argument);
Response handle_query_call(SiteCalls& calls, std::string_view name, QueryEntry& entry, const Request& request,
                           const RequestContext& context, const Json& argument);
Response handle_object_call(SiteCalls& calls, std::string_view name, const ObjectTypeDef& type,
                            const Request& request, const RequestContext& context, const Json& argument);

// The answer of a data-layer error, with its `call.failed` event where one is due.
Response answer_data_error(SiteCalls& calls, std::string_view name, std::string_view request_id,
                           const DataError& error);

// Runs the function in the host's worker: {"rtn":..,"success":true}, or the worker's failure
// under the link's status.
Response call_worker_function(SiteCalls& calls, const WorkerHandle& worker, std::string_view name,
                              const Json& argument, const RequestContext& context);

// One "call.failed" event (level error) of the host.
void log_call_failure(const SiteCalls& calls, std::string_view request_id, std::string message);

// --- Built-in account functions ---

// Every name that begins with "qv."; never fails, every outcome is an answer.
Response run_builtin_account_function(SiteCalls& calls, std::string_view name, const Json& argument,
                                      const Request& request, const RequestContext& context);

// Whether some element of `roles` equals some element of `names`.
bool roles_overlap(const std::vector<std::string>& roles, const std::vector<std::string>& names);
// Whether some role of `roles` is a proxy role that `held` lacks.
bool proxy_role_not_held(const std::vector<std::string>& roles, const std::vector<std::string>& proxy_roles,
                         const std::vector<std::string>& held);
// {"name": the view's name or null, "roles": [...]}.
Json session_user_json(const SessionView& view);
// Logs "call.failed" "{action}: {error}" and answers 500 "database error; see the server log".
Response answer_database_failure(const SiteCalls& calls, std::string_view request_id, std::string_view action,
                                 const PgError& error);

// The functions that act on a signed-in member, run by the dispatcher on its connection.
Response select_organization_call(SiteCalls& calls, const Json& argument, const Request& request,
                                  const RequestContext& context, PgConnection& connection);
Response proxy_call(SiteCalls& calls, const Json& argument, const Request& request, const RequestContext& context,
                    PgConnection& connection);
Response set_password_call(SiteCalls& calls, const Json& argument, const Request& request,
                           const RequestContext& context, CallConnections& connections);

// Shared by the built-in functions.
namespace calls_detail {
// The organization a new session of this request gets: the Host's, else client_tenant.
std::optional<std::int64_t> request_organization(const SiteCalls& calls, const Request& request);
// The request's session on the function's connection (a new anonymous one when it has none).
PgResult<SessionView> read_session(SiteCalls& calls, PgConnection& connection, const Request& request,
                                   const RequestContext& context);
// The session of a signed-in member, or the answer: 500 when it can't be read, 403 "sign in
// first" when nobody is signed in.
std::expected<SessionView, Response> signed_in_session(SiteCalls& calls, PgConnection& connection,
                                                       const Request& request, const RequestContext& context);
// A JSON object (members in byte order) with status 200, Content-Type and Cache-Control.
Response success_answer(Json members);
// A member that is a JSON string, or none.
std::optional<std::string> text_member(const Json& argument, std::string_view name);
// A member that is a JSON integer within the signed 64-bit range, or none.
std::optional<std::int64_t> integer_member(const Json& argument, std::string_view name);
// One event of the host with integer fields.
void log_user_event(const SiteCalls& calls, std::string_view request_id, LogLevel level, std::string event,
                    std::string message, std::vector<std::pair<std::string, Json>> fields);
// 429 "too many failed {what}; try again in {minutes} minutes" (the seconds rounded up to
// minutes), with Retry-After carrying the seconds.
Response throttled_answer(std::string_view what, std::uint64_t seconds);
// The answer with the view's new-session cookie, when it has one.
Response with_session_cookie(Response answer, const SessionView& view);
// Each membership as {"id":..,"roles":[..]}.
Json organizations_json(const std::vector<Membership>& memberships);
// Roles joined with " or ".
std::string joined_roles(const std::vector<std::string>& roles);
}  // namespace calls_detail

}  // namespace qv
