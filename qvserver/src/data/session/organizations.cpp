/*
 * Works out which organization a request belongs to and which roles the member holds there.
 * member_view ties the rules together: it reads the memberships, narrows the roles to account
 * roles, takes the organization from the Host header or else from the memberships, and then
 * gathers the roles for that choice. Apart from the membership query, the functions work on their
 * arguments alone and keep no state.
 */
#include "qvserver/src/data/session/organizations.hpp"

#include <algorithm>

#include "qvserver/src/http/host_name.hpp"

namespace qv {

namespace {

void append_new(std::vector<std::string>& out, const std::vector<std::string>& roles) {
  for (const std::string& role : roles) {
    if (std::find(out.begin(), out.end(), role) == out.end()) out.push_back(role);
  }
}

}  // namespace

std::optional<std::int64_t> organization_for_host(const Memberships& memberships, const Headers& headers) {
  if (!memberships) return std::nullopt;
  // The first Host header decides: an unmapped name ends the search with none, and a later Host
  // header is not tried. The compare is exact, so header names have to arrive in lower case.
  for (const auto& [name, value] : headers) {
    if (name != "host") continue;
    const auto found = memberships->domain_organizations.find(host_name_from_header(value));
    if (found == memberships->domain_organizations.end()) return std::nullopt;
    return found->second;
  }
  return std::nullopt;
}

std::vector<std::string> account_roles_of(const Memberships& memberships, const std::vector<std::string>& roles) {
  std::vector<std::string> out;
  if (!memberships) return out;
  const auto& listed = memberships->account_roles;
  for (const std::string& role : roles) {
    if (std::find(listed.begin(), listed.end(), role) != listed.end()) out.push_back(role);
  }
  return out;
}

std::optional<std::vector<std::string>> any_organization_roles(const Memberships& memberships,
                                                               const std::vector<std::string>& account_roles) {
  if (!memberships) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  for (const std::string& role : account_roles) {
    const auto found = memberships->any_organization.find(role);
    if (found == memberships->any_organization.end()) continue;
    // Made on the first matching key, so a key with an empty list still gives a present, empty
    // result. member_view relies on that difference when it tests for presence.
    if (!out) out.emplace();
    append_new(*out, found->second);
  }
  return out;
}

std::vector<std::string> effective_roles(const Memberships& memberships, const std::vector<std::string>& account_roles,
                                         const std::vector<Membership>& member_of,
                                         std::optional<std::int64_t> organization) {
  std::vector<std::string> out = account_roles;
  if (!organization) return out;
  const auto membership = std::find_if(member_of.begin(), member_of.end(),
                                       [&](const Membership& m) { return m.tenant == *organization; });
  if (membership != member_of.end()) append_new(out, membership->roles);
  if (auto everywhere = any_organization_roles(memberships, account_roles)) append_new(out, *everywhere);
  return out;
}

PgResult<MemberView> member_view(const Memberships& memberships, std::optional<std::int64_t> client_tenant,
                                 PgConnection& connection, const SiteUser& user, const Headers& headers) {
  MemberView view;
  view.user_id = user.id;
  view.user_name = user.name;
  if (!memberships) {
    // Without membership settings the account's own organization goes before the client's, and the
    // roles pass through unfiltered.
    view.tenant = user.tenant ? user.tenant : client_tenant;
    view.roles = user.roles;
    return view;
  }
  auto member_of = list_memberships(connection, user.id);
  if (!member_of) return std::unexpected(member_of.error());
  const std::vector<std::string> account_roles = account_roles_of(memberships, user.roles);
  // A mapped host wins even when the account has no membership there; the roles are then the
  // account roles and the any-organization ones.
  if (auto by_host = organization_for_host(memberships, headers)) {
    view.tenant = by_host;
  } else if (!any_organization_roles(memberships, account_roles)) {
    if (member_of->size() == 1) {
      view.tenant = member_of->front().tenant;
    } else if (member_of->empty()) {
      view.tenant = client_tenant;
    } else {
      // Memberships in organizations 4 and 9, for example, leave the tenant none, so
      // effective_roles below gives the account roles alone.
      view.must_choose = true;
    }
  } else {
    view.must_choose = true;
  }
  view.roles = effective_roles(memberships, account_roles, *member_of, view.tenant);
  // Moved last, because effective_roles still reads the list.
  view.memberships = std::move(*member_of);
  return view;
}

}  // namespace qv
