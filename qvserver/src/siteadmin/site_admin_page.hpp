// The handler in front of every host's chain: `/qv-admin` and everything under `/qv-admin/`
// (the page and its files, the panels and the calls of the page-call endpoint `/qv-admin/qv`,
// the calls under `/qv-admin/api/`); every other request goes on to the wrapped handler.
#pragma once

#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pipeline/context.hpp"
#include "qvserver/src/siteadmin/site_admin_state.hpp"

namespace qv {

// Every answer under /qv-admin/ gets these after its own headers, in this order.
inline constexpr std::string_view kAdminContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Response site_admin_page(SiteAdmin& admin, const Request& request, const RequestContext& context);

// A call comes from this site's own page: no Origin at all, or one whose text after "://"
// equals the Host value (ASCII case ignored, the port part of both).
bool site_origin_matches(const Headers& headers);

// The answer with the administration's six headers appended.
Response with_admin_headers(Response answer);

}  // namespace qv
