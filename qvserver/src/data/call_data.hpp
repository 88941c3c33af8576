// Reading the members of a page call's data, which may be any JSON value.
#pragma once

#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// The member `name` of `object`; null when `object` isn't an object or has no such member.
inline const Json& data_member(const Json& object, std::string_view name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

}  // namespace qv
