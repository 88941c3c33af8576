// The five "accounts." calls: list, add, save, password and active on the site's qv_users, each
// on one connection of the site's pool, each answered with the fresh account list.
#include "qvserver/src/siteadmin/site_admin_accounts.hpp"

#include <chrono>
#include <optional>

#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/lib/utf8.hpp"
#include "qvserver/src/siteadmin/account_call_data.hpp"
#include "qvserver/src/siteadmin/site_admin_answers.hpp"

namespace qv {

namespace {

// Sent with the account list as `min_password`.
constexpr int kMinPassword = 12;
// Compared with the character count of the name as given, before trimming.
constexpr std::size_t kMaxPersonName = 120;
// When no connection is free within this time, the call ends with 503.
constexpr std::chrono::milliseconds kConnectionWait{5000};
constexpr std::string_view kNoSuchAccount = "this site has no such account";

// One call on one borrowed connection.
struct AccountCall {
  // These members borrow from site_accounts_call's arguments and its pooled connection, so an
  // AccountCall must not be kept beyond that call.
  const SiteAdmin& admin;
  const AdminSession& session;
  const RequestContext& context;
  std::string_view name;  // the short name
  PgConnection& connection;

  // Splits the failure in two: the log receives the call's name and the database's text, the
  // caller only a pointer to the log.
  Response database_failure(const PgError& error) const {
    log_call_failed(admin, context, "accounts." + std::string(name) + ": " + error.text());
    return admin_refusal(500, "database error; see the server log");
  }

  // The list on the same connection; when it fails after a change, the change stays made.
  Response accounts_answer() const {
    auto accounts = list_site_users_json(connection, admin.site_name);
    if (!accounts) return database_failure(accounts.error());
    Json roles = Json::array();
    for (const auto& role : admin.site_roles) roles.push_back(role);
    return admin_success(Json{{"accounts", std::move(*accounts)}, {"min_password", kMinPassword}, {"roles", std::move(roles)}});
  }

  // Called after a successful change. Logging comes before the list, so a failing list can't keep
  // the action out of the log.
  Response changed(std::int64_t user_id) const {
    log_admin_action(admin, session, context, "site_admin.account", "site administrator: account " + std::string(name),
                     {{"action", std::string(name)}, {"user_id", user_id}});
    return accounts_answer();
  }

  // An empty optional means the roles are fine and the caller goes on; add and save both ask
  // before they touch the database.
  std::optional<Response> role_refusal(const std::vector<std::string>& roles) const {
    if (auto role = undefined_role(roles, admin.site_roles)) return admin_refusal(400, "this site has no role " + *role);
    return std::nullopt;
  }

  Response add(const Json& data) const {
    const std::string login = text_member(data, "login");
    const std::string person = text_member(data, "name");
    const std::string password = text_member(data, "password");
    const std::vector<std::string> roles = roles_member(data);
    if (auto refusal = role_refusal(roles)) return std::move(*refusal);
    // `trimmed` is a view, so `person` has to stay alive until the upsert has used it. A name of
    // only white space trims to nothing and is refused.
    const std::string_view trimmed = trim_white(person);
    if (trimmed.empty() || utf8_char_count(person) > kMaxPersonName)
      return admin_refusal(400, "give the person's name, up to 120 characters");
    // Asked first because the write below is an upsert: a login already in use must end in a 409
    // here, not reach that write.
    auto taken = login_taken(connection, admin.site_name, login);
    if (!taken) return database_failure(taken.error());
    if (*taken) return admin_refusal(409, "an account with that login already exists");
    auto id = upsert_site_user(connection, admin.site_name, login, password, trimmed, admin.tenant, roles);
    // The error is already text meant for the caller, so it is passed on with 400 instead of going
    // through database_failure.
    if (!id) return admin_refusal(400, id.error());
    return changed(*id);
  }

  // The role list is passed on as a whole, so a call that leaves "roles" out passes an empty list,
  // not a request to keep the present ones.
  Response save(std::int64_t id, const Json& data) const {
    const std::vector<std::string> roles = roles_member(data);
    if (auto refusal = role_refusal(roles)) return std::move(*refusal);
    auto found = update_user_name_roles(connection, admin.site_name, id, text_member(data, "name"), roles);
    if (!found) return admin_refusal(400, found.error());
    // The update itself worked but matched no account of this site, which is a 404 and not a
    // failure.
    if (!*found) return admin_refusal(404, kNoSuchAccount);
    return changed(id);
  }

  // The new password is read straight into the call and appears in neither the log event nor the
  // answer; changed() is given only the id.
  Response password(std::int64_t id, const Json& data) const {
    auto found = set_user_password(connection, admin.site_name, id, text_member(data, "password"));
    if (!found) return admin_refusal(400, found.error());
    if (!*found) return admin_refusal(404, kNoSuchAccount);
    return changed(id);
  }

  Response active(std::int64_t id, const Json& data) const {
    const Json& value = data_member(data, "active");
    // The type test stands in for a test of presence too, so a call without "active" is refused
    // and can't switch an account off by default.
    if (!value.is_boolean()) return admin_refusal(400, "give \"active\": true or false");
    auto found = set_user_active(connection, admin.site_name, id, value.get<bool>());
    // Here the error is a database error, not text for the caller as in save and password, so it
    // is logged and answered with 500.
    if (!found) return database_failure(found.error());
    if (!*found) return admin_refusal(404, kNoSuchAccount);
    return changed(id);
  }
};

}  // namespace

// The answer goes out through `out`, which each path assigns once. `rest` is the part of the
// call's name after "accounts.".
void site_accounts_call(Response& out, SiteAdmin& admin, const AdminSession& session, std::string_view rest,
                        const Json& data, const RequestContext& context) {
  if (!admin.accounts_manageable || !admin.site_pool) {
    out = admin_not_found("this site has no accounts of the framework's to manage");
    return;
  }
  // The connection comes before the short name: while the database is away every call, a
  // name that matches none included, answers 503.
  auto pooled = get_pooled_connection(admin.site_pool, kConnectionWait);
  if (!pooled) {
    log_call_failed(admin, context, "database unavailable: " + pooled.error().text());
    out = admin_refusal(503, "the site's database is unavailable");
    return;
  }
  // The connection belongs to `pooled`, which must outlive `call`; both last until the function
  // ends.
  const AccountCall call{admin, session, context, rest, pooled->connection()};
  // Read ahead of the branches but judged only after the name is known, so "list" and "add" work
  // without an id.
  const std::optional<std::int64_t> id = id_member(data);
  if (rest == "list") {
    out = call.accounts_answer();
  } else if (rest == "add") {
    out = call.add(data);
  } else if (rest != "save" && rest != "password" && rest != "active") {
    // Tested before the id, so a misspelt name answers as unknown and not with a request for an
    // id.
    out = no_admin_function("accounts." + std::string(rest));
  } else if (!id) {
    out = admin_refusal(400, "give the account's \"id\"");
  } else if (rest == "save") {
    out = call.save(*id, data);
  } else if (rest == "password") {
    out = call.password(*id, data);
  } else {
    // The name can only be "active" here, and the id is known to be present.
    out = call.active(*id, data);
  }
}

}  // namespace qv
