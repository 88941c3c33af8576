/*
 * Turns the loosely typed JSON of an account call into plain C++ values: a member of the wrong
 * type becomes an empty string, a shorter list or no id, and the caller decides what to refuse.
 */
#include "qvserver/src/siteadmin/account_call_data.hpp"

#include <algorithm>

#include "qvserver/src/data/call_data.hpp"

namespace qv {

std::string text_member(const Json& data, std::string_view key) {
  const Json& value = data_member(data, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::vector<std::string> roles_member(const Json& data) {
  std::vector<std::string> roles;
  const Json& value = data_member(data, "roles");
  if (!value.is_array()) return roles;
  for (const auto& element : value)
    if (element.is_string()) roles.push_back(element.get<std::string>());
  return roles;
}

std::optional<std::int64_t> id_member(const Json& data) { return whole_number(data_member(data, "id")); }

std::optional<std::string> undefined_role(const std::vector<std::string>& roles,
                                          const std::vector<std::string>& site_roles) {
  // With site roles {"editor"}, the list {"editor", "Editor"} answers "Editor"; an empty list
  // answers none.
  for (const auto& role : roles)
    if (std::find(site_roles.begin(), site_roles.end(), role) == site_roles.end()) return role;
  return std::nullopt;
}

}  // namespace qv
