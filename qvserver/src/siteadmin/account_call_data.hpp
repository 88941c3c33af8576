// Reading the data of the account calls: a value that isn't an object has no members, a text
// member of another type reads as "", roles keep only their text elements, and an id is a JSON
// integer within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

std::string text_member(const Json& data, std::string_view key);
std::vector<std::string> roles_member(const Json& data);
std::optional<std::int64_t> id_member(const Json& data);

// The first of `roles` that isn't exactly, byte for byte, one of `site_roles`, else none.
std::optional<std::string> undefined_role(const std::vector<std::string>& roles,
                                          const std::vector<std::string>& site_roles);

}  // namespace qv
