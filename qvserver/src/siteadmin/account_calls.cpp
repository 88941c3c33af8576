/*
 * Carries one account call of a site from its short name to a JSON answer. run_account_call checks
 * that the site can be managed, borrows a connection and hands both to an AccountCall, whose
 * methods do the work. A change reads and checks its data, runs the database call, and then goes
 * through changed(), which logs it and has accounts_answer() read the list again on the same
 * connection. The member readers turn wrong types into empty values, so the choice of a refusal
 * stays with the AccountCall methods and run_account_call.
 */
#include "qvserver/src/siteadmin/account_calls.hpp"

#include <algorithm>

#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

namespace {

constexpr std::size_t kMaxPersonName = 120;

// Null stands for a value that isn't an object and for a missing key alike; a key that holds JSON
// null gives a pointer to that null. The pointer reaches into `data` and must not outlive it.
const Json* member(const Json& data, std::string_view key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// A site without a log drops the event before anything is built. The host and request id arrive as
// views and are copied into strings for the event.
void log_event(const AccountsSite& site, LogLevel level, std::string event, std::string message,
               std::vector<std::pair<std::string, Json>> fields, std::string_view request_id) {
  if (site.log == nullptr) return;
  LogEvent ev;
  ev.level = level;
  ev.event = std::move(event);
  ev.msg = std::move(message);
  ev.fields = std::move(fields);
  ev.host = std::string(site.site);
  ev.req = std::string(request_id);
  site.log->event(ev);
}

// One call on one borrowed connection.
struct AccountCall {
  // Holds references and views only, so the site, the short name, the request id and the borrowed
  // connection must outlive it; run_account_call builds it and uses it up before returning.
  const AccountsSite& site;
  std::int64_t by;
  std::string_view name;  // the short name
  std::string_view request_id;
  PgConnection& connection;

  const std::vector<std::string>& site_roles() const {
    // Static, so the returned reference stays valid when the site gives no roles. Against this
    // empty list a call that names a role is refused, and a call without roles passes.
    static const std::vector<std::string> none;
    return site.roles ? *site.roles : none;
  }

  // The error's detail goes to the log alone; the caller gets a fixed text.
  Response database_failure(const PgError& error) const {
    log_event(site, LogLevel::error, "call.failed", "accounts." + std::string(name) + ": " + error.text(), {},
              request_id);
    return json_failure_answer(500, "database error; see the server log");
  }

  // The list after a change (or for "list"); a failing list answers 500 and the change stays.
  Response accounts_answer() const {
    auto accounts = list_site_users_json(connection, site.site);
    if (!accounts) return database_failure(accounts.error());
    Json roles = Json::array();
    for (const auto& role : site_roles()) roles.push_back(role);
    const Json body{{"accounts", std::move(*accounts)},
                    {"min_password", kMinAccountPassword},
                    {"roles", std::move(roles)},
                    {"success", true}};
    return json_response(200, json_dump(body));
  }

  // Reached only once the database call has succeeded. The event is logged before the list is
  // read, so the change is on record even when the list then fails and the answer is 500.
  Response changed(std::int64_t user_id) const {
    log_event(site, LogLevel::info, "site_admin.account", "site administrator: account " + std::string(name),
              {{"action", std::string(name)}, {"user_id", user_id}, {"by", by}}, request_id);
    return accounts_answer();
  }

  // Checks the call's roles; the refusal when one isn't the site's.
  std::optional<Response> role_refusal(const std::vector<std::string>& roles) const {
    if (auto role = undefined_role(roles, site_roles()))
      return json_failure_answer(400, "this site has no role " + *role);
    return std::nullopt;
  }

  // The checks that need no query come first, then the login lookup, and the write comes last, so
  // a refused call leaves the accounts as they were.
  Response add(const Json& data) const {
    const std::string login = text_member(data, "login");
    const std::string person = text_member(data, "name");
    const std::string password = text_member(data, "password");
    const std::vector<std::string> roles = roles_member(data);
    if (auto refusal = role_refusal(roles)) return std::move(*refusal);
    // The trimmed name decides whether it is blank and is what gets stored, but the length counts
    // the untrimmed text: 119 letters with a space on each side make 121 characters and are
    // refused.
    const std::string_view trimmed = trim_white(person);
    if (trimmed.empty() || utf8_char_count(person) > kMaxPersonName)
      return json_failure_answer(400, "give the person's name, up to 120 characters");
    // The result has two layers: an error means the lookup itself failed (500), while the value
    // inside says whether the login exists (409). Without this step a taken login would go
    // straight to the upsert below.
    auto taken = login_taken(connection, site.site, login);
    if (!taken) return database_failure(taken.error());
    if (*taken) return json_failure_answer(409, "an account with that login already exists");
    auto id = upsert_site_user(connection, site.site, login, password, trimmed, site.tenant, roles);
    if (!id) return json_failure_answer(400, id.error());
    return changed(*id);
  }

  // `found` has three outcomes: an error answers 400 with its own text, false answers 404, and
  // true goes on to changed().
  Response save(std::int64_t id, const Json& data) const {
    const std::vector<std::string> roles = roles_member(data);
    if (auto refusal = role_refusal(roles)) return std::move(*refusal);
    auto found = update_user_name_roles(connection, site.site, id, text_member(data, "name"), roles);
    if (!found) return json_failure_answer(400, found.error());
    if (!*found) return json_failure_answer(404, "this site has no such account");
    return changed(id);
  }

  // A missing or non-text password reaches set_user_password as ""; an error from there becomes
  // the text of the 400 answer.
  Response password(std::int64_t id, const Json& data) const {
    auto found = set_user_password(connection, site.site, id, text_member(data, "password"));
    if (!found) return json_failure_answer(400, found.error());
    if (!*found) return json_failure_answer(404, "this site has no such account");
    return changed(id);
  }

  Response active(std::int64_t id, const Json& data) const {
    const Json* value = member(data, "active");
    // A missing or non-boolean value is refused instead of being read as false, which would switch
    // an account off by mistake: 0 and "false" both answer 400.
    if (value == nullptr || !value->is_boolean()) return json_failure_answer(400, "give \"active\": true or false");
    auto found = set_user_active(connection, site.site, id, value->get<bool>());
    if (!found) return database_failure(found.error());
    if (!*found) return json_failure_answer(404, "this site has no such account");
    return changed(id);
  }
};

}  // namespace

std::string text_member(const Json& data, std::string_view key) {
  const Json* value = member(data, key);
  // The type is tested before the conversion because get<std::string>() throws on a value of
  // another type.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::vector<std::string> roles_member(const Json& data) {
  std::vector<std::string> roles;
  const Json* value = member(data, "roles");
  // A missing or wrongly typed list counts as no roles, which role_refusal lets through;
  // ["editor", 5] reads as {"editor"}.
  if (value == nullptr || !value->is_array()) return roles;
  for (const auto& element : *value)
    if (element.is_string()) roles.push_back(element.get<std::string>());
  return roles;
}

std::optional<std::int64_t> id_member(const Json& data) {
  const Json* value = member(data, "id");
  // None covers both a missing id and one that isn't a whole number; run_account_call gives the
  // two the same 400.
  return value == nullptr ? std::nullopt : whole_number(*value);
}

std::optional<std::string> undefined_role(const std::vector<std::string>& roles,
                                          const std::vector<std::string>& site_roles) {
  for (const auto& role : roles)
    if (std::find(site_roles.begin(), site_roles.end(), role) == site_roles.end()) return role;
  return std::nullopt;
}

Response run_account_call(const AccountsSite& site, std::int64_t by, std::string_view rest, const Json& data,
                          std::string_view request_id) {
  // The pool is tested together with the flag, so the wait for a connection below starts only with
  // a pool at hand.
  if (!site.manageable || !site.pool) return json_error_answer(404, "this site has no accounts of the framework's to manage");
  // The connection comes before the short name: while the database is away every call,
  // a name that matches none included, answers 503.
  auto pooled = get_pooled_connection(site.pool, kAccountsConnectionWait);
  if (!pooled) {
    log_event(site, LogLevel::error, "call.failed", "database unavailable: " + pooled.error().text(), {},
              request_id);
    return json_failure_answer(503, "the site's database is unavailable");
  }
  // `call` refers to the connection that `pooled` holds, so `pooled` has to stay in scope until
  // the answer is built.
  const AccountCall call{site, by, rest, request_id, pooled->connection()};
  const std::optional<std::int64_t> id = id_member(data);
  if (rest == "list") return call.accounts_answer();
  if (rest == "add") return call.add(data);
  // The order of the tests settles which error a bad call gets: an unknown name answers 404 even
  // without an id, and a known one without an id answers 400. "list" and "add" have returned by
  // now, so an id in their data has no effect.
  const bool by_id = rest == "save" || rest == "password" || rest == "active";
  if (!by_id) return json_error_answer(404, "no admin function 'accounts." + std::string(rest) + "'");
  if (!id) return json_failure_answer(400, "give the account's \"id\"");
  if (rest == "save") return call.save(*id, data);
  if (rest == "password") return call.password(*id, data);
  // Only "active" can be left here, as `by_id` has ruled out other names.
  return call.active(*id, data);
}

}  // namespace qv
