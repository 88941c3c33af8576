// The administration's calls on the site's worker program and back end ("worker.*", "backend.*").
#pragma once

#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {

// `name` is the whole name ("worker.status", "backend.restart", ...); writes exactly one
// answer into `out`.
void site_program_call(Response& out, SiteAdmin& admin, const AdminSession& session, std::string_view name,
                       const Json& data, const RequestContext& context);

}  // namespace qv
