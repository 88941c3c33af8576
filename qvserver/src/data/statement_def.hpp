// One SQL statement of an object method, as its definition gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct StatementDef {
  // The number of rows the statement must change.
  std::optional<std::uint64_t> expect;
  // The statement's text exactly as written, with `:name` parameters.
  std::string sql;
  // Parameters whose values are passwords: the runner binds the password's hash instead.
  std::vector<std::string> hash;
  // The state field that receives the statement's result.
  std::optional<std::string> into;

  friend bool operator==(const StatementDef&, const StatementDef&) = default;
};

}  // namespace qv
