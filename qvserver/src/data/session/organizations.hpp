// The rules of a request's organization and a member's roles, from the host's membership
// settings: the organization a Host names, account roles, the roles an account holds in every
// organization, a session's roles in a chosen organization, and the view a new session is made
// from. Nothing here changes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/http/message.hpp"

namespace qv {

using Memberships = std::optional<MembershipSettings>;

// What a member's new session is made from.
struct MemberView {
  std::optional<std::int64_t> tenant;  // none while no organization is chosen
  std::int64_t user_id = 0;
  std::vector<std::string> roles;
  std::string user_name;
  std::optional<std::vector<Membership>> memberships;  // absent without membership settings
  bool must_choose = false;                            // the member has to choose an organization
};

// The organization that the first Host header's name maps to; none without settings or header.
std::optional<std::int64_t> organization_for_host(const Memberships& memberships, const Headers& headers);

// The given roles that are account roles, in their order (repeats kept).
std::vector<std::string> account_roles_of(const Memberships& memberships, const std::vector<std::string>& roles);

// The roles these account roles bring in every organization; absent when none of them is a key
// of any_organization (a key with an empty list gives an empty list).
std::optional<std::vector<std::string>> any_organization_roles(const Memberships& memberships,
                                                               const std::vector<std::string>& account_roles);

// The account roles, then in an organization that membership's roles and the any-organization
// roles, each role once.
std::vector<std::string> effective_roles(const Memberships& memberships, const std::vector<std::string>& account_roles,
                                         const std::vector<Membership>& member_of,
                                         std::optional<std::int64_t> organization);

// The view of a signing-in member: the organization chosen for the visit, its roles, and with
// membership settings the account's memberships (read on the connection).
PgResult<MemberView> member_view(const Memberships& memberships, std::optional<std::int64_t> client_tenant,
                                 PgConnection& connection, const SiteUser& user, const Headers& headers);

}  // namespace qv
