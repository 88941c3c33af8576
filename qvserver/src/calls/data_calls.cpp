// Data calls (models, queries, object types) on a borrowed connection for the visitor's
// session, and calls of the host's worker: their answers, statuses and events.
#include <chrono>
#include <utility>

#include "qvserver/src/calls/site_calls.hpp"
#include "qvserver/src/data/orb/object_method.hpp"
#include "qvserver/src/data/session/organizations.hpp"

namespace qv {
namespace {

// The longest that a page call waits for a pooled connection before the visitor gets a 503.
constexpr std::chrono::milliseconds kPageCallWait{5000};

// Lets a command that yields a JSON value fit DataRunner, which wants text: an error passes
// through as it is, and a value is dumped.
DataResult<std::string> answer_text(DataResult<Json> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return json_dump(*value);
}

}  // namespace

void log_call_failure(const SiteCalls& calls, std::string_view request_id, std::string message) {
  // A host without a logger drops the event, and the answer is the same either way.
  if (!calls.logger) return;
  LogEvent ev;
  ev.event = "call.failed";
  ev.level = LogLevel::error;
  ev.host = calls.host_name;
  ev.req = std::string(request_id);
  ev.msg = std::move(message);
  calls.logger->event(ev);
}

std::expected<PooledConnection, Response> call_db_connection(SiteCalls& calls, std::string_view request_id) {
  // A missing pool is a matter of setup, not an outage, so this 503 is neither logged nor given a
  // Retry-After: trying again wouldn't help.
  if (!calls.pool) return std::unexpected(json_failure_answer(503, "this node has no database connection"));
  // A pool whose database hasn't passed its check yet refuses at once, without connecting.
  auto borrowed = get_pooled_connection(calls.pool, kPageCallWait);
  if (!borrowed) {
    // The pool's own error text goes to the log alone; the client reads a fixed sentence.
    log_call_failure(calls, request_id, "database unavailable: " + borrowed.error().text());
    return std::unexpected(add_header(json_failure_answer(503, "the database is unavailable"), "Retry-After", "2"));
  }
  return std::move(*borrowed);
}

PgResult<PgConnection*> CallConnections::borrow() {
  // While a connection is held, each further call returns the same one. After give_back() the next
  // call borrows anew, possibly another connection, so a pointer from before give_back() must not
  // be used again.
  if (!held_) {
    auto borrowed = call_db_connection(calls_, request_id_);
    if (!borrowed) {
      // The return type can carry only a PgError, so the ready 503 is kept in `refusal`. A caller
      // has to look there first, or a busy pool would be reported as an ordinary database failure.
      refusal = std::move(borrowed.error());
      return std::unexpected(pg_error("pool", "the database is unavailable"));
    }
    held_.emplace(std::move(*borrowed));
  }
  return &held_->connection();
}

Response answer_data_error(SiteCalls& calls, std::string_view name, std::string_view request_id,
                           const DataError& error) {
  // The first five kinds carry a message meant for the caller, which is sent unchanged and not
  // logged. The other two are logged.
  switch (error.kind) {
    case DataErrorKind::BadRequest: return json_failure_answer(400, error.message);
    case DataErrorKind::NotFound: return json_failure_answer(404, error.message);
    case DataErrorKind::Forbidden: return json_failure_answer(403, error.message);
    case DataErrorKind::Conflict: return json_failure_answer(409, error.message);
    case DataErrorKind::NotImplemented: return json_failure_answer(501, error.message);
    // The details of a mismatch concern the site's maintainer, so the client learns only which
    // function failed.
    case DataErrorKind::SchemaMismatch:
      log_call_failure(calls, request_id, error.message);
      return json_failure_answer(500, std::string(name) + " doesn't match the database; see the server log");
    // Leaves the switch, because the status of a database failure depends on the error code
    // examined below.
    case DataErrorKind::DatabaseFailure: break;
  }
  const PgError& db = error.database;
  log_call_failure(calls, request_id, std::string(name) + ": " + db.text());
  // The first two characters of a PostgreSQL error code give its class: 22 is bad data, 23 a
  // broken constraint. So 22P02 (text that isn't a valid number) answers 400 and 23505 (a
  // duplicate key) answers 409, both with the database's message. Any other code, such as 40001,
  // answers 500 with a fixed text. All three are logged above first.
  const std::string_view code = db.code;
  if (code.starts_with("22")) return json_failure_answer(400, db.message);
  if (code.starts_with("23")) return json_failure_answer(409, db.message);
  return json_failure_answer(500, "database error; see the server log");
}

// The frame shared by models, queries and object types. The session and the runner use the same
// connection. The runner is called at most once and before this returns, so the callers' lambdas
// can capture their arguments by reference.
Response handle_data_call(SiteCalls& calls, std::string_view name, const std::vector<std::string>& roles,
                          const Request& request, const RequestContext& context, const DataRunner& runner) {
  // 1. The connection; it goes back to the pool once the answer is made.
  auto borrowed = call_db_connection(calls, context.request_id);
  if (!borrowed) return std::move(borrowed.error());
  // 2.-3. The session.
  auto view = resolve_session(calls.sessions, borrowed->connection(), request, calls.host_name,
                              calls_detail::request_organization(calls, request), context.secure);
  // Without a view there is no cookie to pass on, so this is the one answer after the borrow that
  // goes out without with_session_cookie.
  if (!view) {
    log_call_failure(calls, context.request_id, "session: " + view.error().text());
    return json_failure_answer(500, "the session couldn't be read");
  }
  // 4. Every call made while acting as another member is noted, refused ones too.
  if (view->proxy_by)
    calls_detail::log_user_event(calls, context.request_id, LogLevel::info, "call.proxy", std::string(name),
                                 {{"user_id", view->proxy_by->id}, {"as_user_id", view->user_id.value_or(0)}});
  // 5. The definition's roles.
  if (!roles.empty()) {
    // An empty role list opens the definition to visitors who aren't signed in. With roles, the
    // missing sign-in is tested first, so the visitor is told to sign in rather than which role is
    // needed.
    if (!view->user_id) return calls_detail::with_session_cookie(json_failure_answer(403, "sign in to use " + std::string(name)), *view);
    // One shared role is enough: a definition with {"admin", "editor"} admits a member who holds
    // only "editor".
    if (!roles_overlap(view->roles, roles))
      return calls_detail::with_session_cookie(json_failure_answer(403, std::string(name) + " needs the role " +
                                                      calls_detail::joined_roles(roles)),
                         *view);
  }
  // 6.-8. The run and its answer.
  auto value = runner(borrowed->connection(), *view);
  // The runner's text is already JSON and becomes the body without an envelope. The result can
  // depend on who asks and in which organization, so no cache may keep it.
  Response answer = value ? add_header(json_response(200, std::move(*value)), "Cache-Control", "no-store")
                          : answer_data_error(calls, name, context.request_id, value.error());
  // 9. A new visitor's cookie goes with every answer.
  return calls_detail::with_session_cookie(std::move(answer), *view);
}

Response handle_model_call(SiteCalls& calls, std::string_view name, ModelEntry& entry, const Request& request,
                           const RequestContext& context, const Json& argument) {
  return handle_data_call(calls, name, entry.definition->roles, request, context,
                          [&](PgConnection& connection, const SessionView& view) {
                            // A model command is given the user and the roles as well as the
                            // tenant; a query gets the tenant alone.
                            return answer_text(run_model_command(entry, connection, argument, view.tenant,
                                                                 view.user_id, view.roles));
                          });
}

Response handle_query_call(SiteCalls& calls, std::string_view name, QueryEntry& entry, const Request& request,
                           const RequestContext& context, const Json& argument) {
  return handle_data_call(calls, name, entry.definition->roles, request, context,
                          [&](PgConnection& connection, const SessionView& view) {
                            // The query runner already yields JSON text, so answer_text isn't
                            // needed here.
                            return run_orb_query_text(entry, connection, argument, view.tenant);
                          });
}

Response handle_object_call(SiteCalls& calls, std::string_view name, const ObjectTypeDef& type,
                            const Request& request, const RequestContext& context, const Json& argument) {
  return handle_data_call(calls, name, type.roles, request, context,
                          [&](PgConnection& connection, const SessionView& view) {
                            // The third member tells the method only that somebody is acting as
                            // this user, not who it is.
                            const ObjectCaller caller{view.tenant, view.user_id, view.proxy_by.has_value(),
                                                      view.roles};
                            return answer_text(run_object_method(type, connection, argument, caller, calls.host_name));
                          });
}

// Unlike a data call, this borrows no database connection, so it also works on a host without a
// pool.
Response call_worker_function(SiteCalls& calls, const WorkerHandle& worker, std::string_view name,
                              const Json& argument, const RequestContext& context) {
  auto result = call_worker(worker, name, context, argument);
  if (result) {
    // Worker results are wrapped, while data calls answer the bare value; a page has to read "rtn"
    // here.
    Json envelope = Json::object();
    envelope["success"] = true;
    envelope["rtn"] = std::move(*result);
    return add_header(json_response(200, json_dump(envelope)), "Cache-Control", "no-store");
  }
  const WorkerCallError& error = result.error();
  // A 503 is answered with a hint to retry and isn't logged. A 500 or 504 is logged, a 404 isn't.
  if (error.status >= 500 && error.status != 503)
    log_call_failure(calls, context.request_id,
                     std::string(name) + ": " + error.message + " (" + error.code + ")");
  Json envelope = Json::object();
  envelope["success"] = false;
  envelope["message"] = error.message;
  envelope["error"] = error.message;
  envelope["code"] = error.code;
  envelope["retry"] = error.retry;
  Response answer = add_header(json_response(error.status, json_dump(envelope)), "Cache-Control", "no-store");
  if (error.status == 503) answer = add_header(std::move(answer), "Retry-After", "2");
  return answer;
}

}  // namespace qv
