// The site administration's dispatcher: the sign-in calls, the session check, then the calls
// on the site's features and database, and the accounts, worker and back-end calls.
#pragma once

#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {

// Writes exactly one answer into `out`; never fails.
void site_admin_api(Response& out, SiteAdmin& admin, std::string_view name, const Json& data,
                    const Request& request, const RequestContext& context);

// The calls of a signed-in administrator that this folder answers itself.
Response menu_call(const SiteAdmin& admin);
Response overview_call(const SiteAdmin& admin);
Response feature_set_call(SiteAdmin& admin, const AdminSession& session, const Json& data,
                          const RequestContext& context);
Response database_enable_call(SiteAdmin& admin, const AdminSession& session, const RequestContext& context);

}  // namespace qv
