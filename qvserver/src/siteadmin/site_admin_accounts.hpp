// The administration's calls on the site's accounts ("accounts.*").
#pragma once

#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {

// `rest` is the name after "accounts."; writes exactly one answer into `out`.
void site_accounts_call(Response& out, SiteAdmin& admin, const AdminSession& session, std::string_view rest,
                        const Json& data, const RequestContext& context);

}  // namespace qv
