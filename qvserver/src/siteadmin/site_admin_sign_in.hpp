// Sign-in to a host's administration: `login` (a site administrator of the host, else a node
// administrator), `logout`, `whoami`, the entry of a node administrator with a one-time code,
// the session check and the session cookie `qv_site_admin`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {

// The names "login", "logout" and "whoami"; any other answers 404 "no function 'qv.site_admin.{}'".
Response site_admin_sign_in(SiteAdminSignIn& sign_in, std::string_view name, const Json& data,
                            const Request& request, const RequestContext& context);

// The request's live session on this host, its last use moved to now; none without one. An
// error (the store's) when the store couldn't be read to compare the password stamp: the session
// stays, and this use is answered with the error.
Result<std::optional<AdminSession>> find_admin_session(SiteAdminSignIn& sign_in, const Request& request);

// Ends the request's own session (when it carries one), makes a new one for `who` and answers
// the sign-in with its cookie ("; Secure" when `secure`). A store that can't be read for the
// administrator's password stamp makes none: 500 with the store's error.
Response start_admin_session(SiteAdminSignIn& sign_in, const AdminIdentity& who, const Request& request,
                             bool secure);

// Removes the session of a token, whatever its host.
void end_admin_session(AdminSessionTable& sessions, std::string_view token);

// {"admin": null or {"name": ...}, "site": host, "success": true}.
std::string whoami_answer(const SiteAdminSignIn& sign_in, const std::optional<AdminIdentity>& who);

// The `enter` call: a node administrator's one-time code (`ticket`) for this site becomes a
// session; 403 "that way in has been used or has run out" otherwise. The code is used up only
// when its session is made: a store that can't be read answers 500 and leaves it.
Response enter_site_admin(SiteAdminSignIn& sign_in, EntryCodeTable* codes, std::string_view site,
                          const Json& data, const Request& request, const RequestContext& context);

}  // namespace qv
