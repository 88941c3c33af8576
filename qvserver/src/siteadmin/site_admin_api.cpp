/*
 * Answers the administration's calls by name. The sign-in calls and `enter` are handed on before
 * the session check; every other name needs the session it finds, then goes to a function here or
 * on to the program and account calls. The two calls that change the site keep one order: check
 * that the switch is allowed, write, log the action, call `reload`, answer. A write that fails
 * ends the call early, with the cause in the log and only a general text in the answer.
 */
#include "qvserver/src/siteadmin/site_admin_api.hpp"

#include "qvserver/src/data/provision/site_provision.hpp"
#include "qvserver/src/data/provision/site_settings.hpp"
#include "qvserver/src/siteadmin/site_admin_accounts.hpp"
#include "qvserver/src/siteadmin/site_admin_answers.hpp"
#include "qvserver/src/siteadmin/site_admin_programs.hpp"
#include "qvserver/src/siteadmin/site_admin_sign_in.hpp"

namespace qv {

namespace {

Json menu_entry(std::string_view key, std::string_view title, std::string_view panel) {
  return Json{{"key", key}, {"panel", panel}, {"title", title}};
}

}  // namespace

Response menu_call(const SiteAdmin& admin) {
  Json menu = Json::array();
  menu.push_back(menu_entry("overview", "Overview", "overview_pnl"));
  // These three conditions are repeated in `panel_available`, which decides whether the panel
  // itself is handed out. Change both together, or the menu offers a panel that answers 404.
  if (admin.accounts_manageable) menu.push_back(menu_entry("accounts", "Accounts", "accounts_pnl"));
  if (admin.worker) menu.push_back(menu_entry("worker", "Worker program", "worker_pnl"));
  if (admin.backend) menu.push_back(menu_entry("backend", "Back end", "backend_pnl"));
  return admin_success(Json{{"menu", std::move(menu)}});
}

Response overview_call(const SiteAdmin& admin) {
  return admin_success(
      Json{{"database", database_switch(admin)}, {"overview", admin.summary}, {"switches", feature_switches(admin)}});
}

Response feature_set_call(SiteAdmin& admin, const AdminSession& session, const Json& data,
                          const RequestContext& context) {
  const Json& key_value = data_member(data, "key");
  const Json& on_value = data_member(data, "on");
  // Both types are settled here because `get_ref` and `get` below throw on a value of another
  // type.
  if (!key_value.is_string() || !on_value.is_boolean())
    return admin_refusal(400, "give the feature's \"key\" and \"on\": true or false");
  const auto& key = key_value.get_ref<const std::string&>();
  const bool on = on_value.get<bool>();
  const Json switches = feature_switches(admin);
  // Must come before `switches[key]`: the object is const, and indexing a const Json object with a
  // key it lacks is undefined.
  if (key != "data" && key != "accounts") return admin_refusal(400, key + " can't be switched here");
  const Json& entry = switches[key];
  // The flag asked for follows the wanted direction: {"key": "data", "on": false} reads
  // "can_switch_off". When it is false, the current state picks the text, either nothing to change
  // or a setting this page doesn't control.
  if (!entry[on ? "can_switch_on" : "can_switch_off"].get<bool>()) {
    if (entry["on"].get<bool>() == on) return admin_refusal(409, "It is already that way.");
    return admin_refusal(409, "That can't be switched from this page. It is set in the site's own settings file.");
  }
  std::vector<std::pair<std::string, bool>> writes{{key, on}};
  // Switching accounts on brings data with it when data is off: the list is then {accounts, true},
  // {data, true}. With data already on, or when switching off, only the key asked for is written.
  if (key == "accounts" && on && !switches["data"]["on"].get<bool>()) writes.emplace_back("data", true);
  for (const auto& [k, v] : writes) {
    auto written = set_site_setting(*admin.data_folder, admin.site_name, k, Json(v));
    if (!written) {
      log_call_failed(admin, context, "feature.set: " + written.error());
      return admin_refusal(500, "The setting couldn't be saved. The server's log says why.");
    }
  }
  log_admin_action(admin, session, context, "site_admin.feature",
                   "site administrator: " + key + " switched " + (on ? "on" : "off"),
                   {{"feature", key}, {"on", on}});
  // Comes after the writes, so that a reload finds the new values. The callback may be empty.
  if (admin.reload) admin.reload();
  return admin_success(Json{{"message", "Saved. The site is restarting with it."}});
}

Response database_enable_call(SiteAdmin& admin, const AdminSession& session, const RequestContext& context) {
  const Json choice = database_switch(admin);
  if (!choice["can_switch_on"].get<bool>()) {
    const Json& why = choice["why_not"];
    // A non-empty "why_not" is the reason to show; without one, the refusal means that the
    // database already exists.
    if (why.is_string() && !why.get_ref<const std::string&>().empty())
      return admin_refusal(409, why.get_ref<const std::string&>());
    return admin_refusal(409, "This site already has a database of its own.");
  }
  // Both pointers are followed without a test, so `database_switch` may report "can_switch_on"
  // only when the site has both.
  auto made = provision_site_database(*admin.provisioning, *admin.data_folder, admin.site_name);
  if (!made) {
    log_call_failed(admin, context, "database.enable: " + made.error());
    return admin_refusal(500, "The database couldn't be made. The server's log says why.");
  }
  log_admin_action(admin, session, context, "site_admin.database",
                   "site administrator: database " + *made + " switched on", {{"database", *made}});
  if (admin.reload) admin.reload();
  return admin_success(Json{{"database", *made}, {"message", "The database is made. The site is restarting with it."}});
}

void site_admin_api(Response& out, SiteAdmin& admin, std::string_view name, const Json& data,
                    const Request& request, const RequestContext& context) {
  // 1.-2. The calls that need no session.
  if (name == "login" || name == "logout" || name == "whoami") {
    out = site_admin_sign_in(admin.sign_in, name, data, request, context);
    return;
  }
  if (name == "enter") {
    out = enter_site_admin(admin.sign_in, admin.entry_codes.get(), admin.site_name, data, request, context);
    return;
  }
  // 3. The session check comes before every other name; a store that can't be read for it
  // answers its error, and the session stays.
  const auto found = find_admin_session(admin.sign_in, request);
  // `found` has two layers: a failed result means the session couldn't be checked (500), an empty
  // optional means there is none (403).
  if (!found) {
    out = admin_refusal(500, found.error().one_line());
    return;
  }
  if (!*found) {
    out = admin_refusal(403, kSignInFirst);
    return;
  }
  const auto& session = *found;
  // 4.-6.
  if (name == "menu") {
    out = menu_call(admin);
  } else if (name == "overview") {
    out = overview_call(admin);
  } else if (name == "feature.set") {
    out = feature_set_call(admin, *session, data, context);
  } else if (name == "database.enable") {
    out = database_enable_call(admin, *session, context);
  } else if (name.starts_with("worker.") || name.starts_with("backend.")) {
    site_program_call(out, admin, *session, name, data, context);
  } else if (name.starts_with("accounts.")) {
    // Cuts the 9 characters of "accounts.", so "accounts.list" is passed on as "list". The program
    // call above gets the whole name, since it has two prefixes to tell apart.
    site_accounts_call(out, admin, *session, name.substr(9), data, context);
  } else {
    out = no_admin_function(name);
  }
}

}  // namespace qv
