// The accounts, worker and back-end calls, answered as unknown until they are built.
#include "qvserver/src/siteadmin/site_admin_accounts.hpp"
#include "qvserver/src/siteadmin/site_admin_answers.hpp"
#include "qvserver/src/siteadmin/site_admin_programs.hpp"

namespace qv {

void site_accounts_call(Response& out, SiteAdmin&, const AdminSession&, std::string_view rest, const Json&,
                        const RequestContext&) {
  out = no_admin_function("accounts." + std::string(rest));
}

void site_program_call(Response& out, SiteAdmin&, const AdminSession&, std::string_view name, const Json&,
                       const RequestContext&) {
  out = no_admin_function(name);
}

}  // namespace qv
