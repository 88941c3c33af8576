#include "qvserver/src/siteadmin/site_admin_sign_in.hpp"

#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/data/session/sessions.hpp"
#include "qvserver/src/data/session/sign_in_throttle.hpp"
#include "qvserver/src/proxy/proxy.hpp"
#include "qvserver/src/siteadmin/site_admin_answers.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/src/store/password_hash.hpp"

namespace qv {

namespace {

Response sign_in_answer(const SiteAdminSignIn& sign_in, const std::optional<AdminIdentity>& who) {
  return add_header(json_response(200, whoami_answer(sign_in, who)), "Cache-Control", "no-store");
}

void sign_in_event(const SiteAdminSignIn& sign_in, const RequestContext& context, std::string event,
                   std::string message, std::vector<std::pair<std::string, Json>> fields) {
  log_site_event(sign_in.log.get(), sign_in.host, context, LogLevel::info, std::move(event), std::move(message),
                 std::move(fields));
}

// The password stamp of a site's own administrator (by row id) or of a node administrator.
Result<std::optional<std::string>> admin_stamp(const NodeStore& store, const AdminIdentity& who) {
  return who.id != 0 ? site_admin_stamp(store, who.id) : node_admin_stamp(store, who.account);
}

// What a new session of `who` remembers of the password; none (not checked) without a store.
Result<std::optional<std::string>> new_session_stamp(const SiteAdminSignIn& sign_in,
                                                     const AdminIdentity& who) {
  if (!sign_in.store) return std::nullopt;
  return admin_stamp(*sign_in.store, who);
}

// Ends the request's own session (when it carries one) and makes the new one.
Response open_admin_session(SiteAdminSignIn& sign_in, const AdminIdentity& who,
                            std::optional<std::string> stamp, const Request& request, bool secure) {
  if (auto old = admin_session_cookie(request)) end_admin_session(*sign_in.sessions, *old);
  const std::string token = new_session_token();
  sign_in.sessions->insert(token_hash(token),
                           AdminSession{sign_in.host, who.name, who.id, who.account, {}, std::move(stamp)});
  return add_header_owned(sign_in_answer(sign_in, who), "Set-Cookie",
                          session_cookie_text(kSiteAdminCookie, token, secure));
}

AdminIdentity node_admin_identity(std::string_view account) {
  return AdminIdentity{0, std::string(account) + " (server administrator)", std::string(account)};
}

// A node administrator comes in, by password or by entry code, with the stamp already read.
Response node_admin_entry(SiteAdminSignIn& sign_in, const AdminIdentity& who,
                          std::optional<std::string> stamp, const Request& request,
                          const RequestContext& context) {
  sign_in_event(sign_in, context, "site_admin.entered",
                "server administrator " + who.account + " entered the site's administration",
                {{"account", who.account}});
  return open_admin_session(sign_in, who, std::move(stamp), request, context.secure);
}

Response login_call(SiteAdminSignIn& sign_in, const Json& data, const Request& request,
                    const RequestContext& context) {
  const Json& login_value = data_member(data, "login");
  const Json& password_value = data_member(data, "password");
  if (!login_value.is_string() || !password_value.is_string())
    return admin_refusal(400, "give \"login\" and \"password\"");
  if (!sign_in.store) return admin_refusal(503, "this server's own store is unavailable");
  const auto& login = login_value.get_ref<const std::string&>();
  const auto& password = password_value.get_ref<const std::string&>();

  const std::string lookup = lower_text(trim_white(login));
  // A store that can't be read answers its error: no password is checked, nothing is counted
  // and no session is made, so the right password works again once the store is back.
  auto site_found = get_site_admin(*sign_in.store, sign_in.host, lookup);
  if (!site_found) return admin_refusal(500, site_found.error().one_line());
  std::optional<SiteAdminRow> site_row = std::move(*site_found);
  // A site's own administrator is counted under this host's key; every other login (a node
  // administrator, an unknown one) under its key for the whole node, so that more sites don't
  // mean more guesses. The client's count is this host's either way. The key is built from the
  // login as looked up, so that blanks and letter case don't make new keys.
  const std::string throttle_text = "@" + sign_in.host + ":" + lookup;
  auto attempt = site_row ? reserve_sign_in(*sign_in.limiter, context.client_ip,
                                            std::optional<std::string_view>(throttle_text))
                          : reserve_sign_in(*sign_in.node_logins, sign_in.limiter->addresses,
                                            login_throttle_key(context.client_ip, std::string_view(login)));
  if (!attempt) {
    const std::uint64_t seconds = attempt.error().seconds_left;
    return add_header_owned(
        admin_refusal(429, "too many failed sign-ins; try again in " + wait_in_minutes(seconds)),
        "Retry-After", std::to_string(seconds));
  }

  std::optional<NodeAdminRow> node_row;
  bool good = false;
  if (site_row) {
    // A row of the site decides alone.
    good = verify_password(site_row->password_hash, password);
  } else {
    auto node_found = get_node_admin(*sign_in.store, lookup);
    if (!node_found) return admin_refusal(500, node_found.error().one_line());  // the try is given back
    node_row = std::move(*node_found);
    // A login that matches no account costs one derivation too.
    good = verify_password(node_row ? node_row->password_hash : decoy_password_hash(), password) && node_row;
  }
  if (!good) {
    attempt->failed();
    return admin_refusal(403, "wrong login or password");
  }
  attempt->succeeded();
  // The session keeps the stamp of the password just checked: nothing more is read.
  if (site_row) {
    sign_in_event(sign_in, context, "site_admin.signed_in", "site administrator " + site_row->name + " signed in",
                  {{"user_id", site_row->id}});
    return open_admin_session(sign_in, AdminIdentity{site_row->id, site_row->name, {}},
                              password_stamp(site_row->password_hash), request, context.secure);
  }
  return node_admin_entry(sign_in, node_admin_identity(node_row->name), password_stamp(node_row->password_hash),
                          request, context);
}

}  // namespace

std::string whoami_answer(const SiteAdminSignIn& sign_in, const std::optional<AdminIdentity>& who) {
  Json out = Json::object();
  out["admin"] = who ? Json{{"name", who->name}} : Json(nullptr);
  out["site"] = sign_in.host;
  out["success"] = true;
  return json_dump(out);
}

Result<std::optional<AdminSession>> find_admin_session(SiteAdminSignIn& sign_in, const Request& request) {
  if (!sign_in.sessions) return std::nullopt;
  const auto token = admin_session_cookie(request);
  if (!token) return std::nullopt;
  const std::string key = token_hash(*token);
  auto session = sign_in.sessions->use(key, sign_in.host);
  if (!session || !session->stamp) return session;
  // A password set since the sign-in (in the console, or on the command line) ends it; a store
  // that can't be read answers this use with its error and keeps the session.
  if (!sign_in.store) return std::nullopt;
  auto now_stamp = admin_stamp(*sign_in.store, session->identity());
  if (!now_stamp) return fail(std::move(now_stamp.error()));
  if (*now_stamp == session->stamp) return session;
  sign_in.sessions->remove(key);
  return std::nullopt;
}

void end_admin_session(AdminSessionTable& sessions, std::string_view token) { sessions.remove(token_hash(token)); }

Response start_admin_session(SiteAdminSignIn& sign_in, const AdminIdentity& who, const Request& request,
                             bool secure) {
  auto stamp = new_session_stamp(sign_in, who);
  if (!stamp) return admin_refusal(500, stamp.error().one_line());
  return open_admin_session(sign_in, who, std::move(*stamp), request, secure);
}

Response enter_site_admin(SiteAdminSignIn& sign_in, EntryCodeTable* codes, std::string_view site,
                          const Json& data, const Request& request, const RequestContext& context) {
  const Json& ticket = data_member(data, "ticket");
  if (!ticket.is_string() || codes == nullptr) return admin_refusal(403, kEntryRefused);
  const auto& code = ticket.get_ref<const std::string&>();
  // The code is taken only once the session can be made, so that a busy store doesn't use it up.
  auto administrator = codes->holder(code, site);
  if (!administrator) return admin_refusal(403, kEntryRefused);
  const AdminIdentity who = node_admin_identity(*administrator);
  auto stamp = new_session_stamp(sign_in, who);
  if (!stamp) return admin_refusal(500, stamp.error().one_line());
  // Another redemption (or the administrator's removal) may have taken it meanwhile.
  if (codes->redeem(code, site) != administrator) return admin_refusal(403, kEntryRefused);
  return node_admin_entry(sign_in, who, std::move(*stamp), request, context);
}

Response site_admin_sign_in(SiteAdminSignIn& sign_in, std::string_view name, const Json& data,
                            const Request& request, const RequestContext& context) {
  if (name == "login") return login_call(sign_in, data, request, context);
  if (name == "logout") {
    if (auto token = admin_session_cookie(request); token && sign_in.sessions)
      end_admin_session(*sign_in.sessions, *token);
    return add_header_owned(sign_in_answer(sign_in, std::nullopt), "Set-Cookie",
                            cleared_cookie_text(kSiteAdminCookie, context.secure));
  }
  if (name == "whoami") {
    auto session = find_admin_session(sign_in, request);
    if (!session) return admin_refusal(500, session.error().one_line());
    return sign_in_answer(sign_in, *session ? std::optional((*session)->identity()) : std::nullopt);
  }
  return json_error_answer(404, "no function 'qv.site_admin." + std::string(name) + "'");
}

}  // namespace qv
