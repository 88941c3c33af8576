// Object calls: the built-in "discovery" of an object type, and the run of one of its methods,
// whose statements go through the statement runner in one transaction against the state the
// page sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/data_error.hpp"
#include "qvserver/src/data/orb/object_type.hpp"
#include "qvserver/src/pg/query.hpp"

namespace qv {

// The shortest password a method's `hash` parameter accepts, in code points.
inline constexpr std::size_t kMinPasswordLength = 12;

// The caller as the session gives it.
struct ObjectCaller {
  std::optional<std::int64_t> tenant;
  std::optional<std::int64_t> user;
  bool acting_as_other = false;  // the session acts as another member
  std::vector<std::string> roles;
};

// One object call (`data` with "method", "args" and "proxy") for `caller` on `host`.
DataResult<Json> run_object_method(const ObjectTypeDef& type, PgConnection& connection, const Json& data,
                                   const ObjectCaller& caller, std::string_view host);

// The call's answer to the statement runner's failure and the text it left for the page.
DataError map_statement_error(PgError error, const std::optional<std::string>& message);

}  // namespace qv
