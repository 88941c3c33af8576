// Writing the data layer's statements: identifiers between double quotes and values as
// numbered parameters. Table and column names come only from the definition readers, which
// admit plain names only, so quoting them needs no escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/pg/query.hpp"

namespace qv {

// One statement and its parameters, built apart from running it.
struct SqlStatement {
  std::string sql;
  std::vector<PgParam> params;

  friend bool operator==(const SqlStatement&, const SqlStatement&) = default;
};

// "\"name\"".
std::string quoted_name(std::string_view name);

// `names` quoted and joined by `separator`.
std::string quoted_names(const std::vector<std::string>& names, std::string_view separator = ", ");

// Appends `value` as the next parameter and gives its number ("$n").
std::string add_param(SqlStatement& statement, PgParam value);

// With a tenant column: the tenant as the next parameter (null when absent) and
// " AND {column} = ${n}". Without one: nothing.
void append_tenant_clause(const std::optional<std::string>& tenant_column, std::optional<std::int64_t> tenant,
                          SqlStatement& statement);

}  // namespace qv
