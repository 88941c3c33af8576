/*
 * Builds a statement's text and its parameter list in step: values enter only through add_param,
 * whose returned placeholder the caller must put in the text.
 */
#include "qvserver/src/data/sql_text.hpp"

namespace qv {

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

std::string quoted_names(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += quoted_name(names[i]);
  }
  return out;
}

std::string add_param(SqlStatement& statement, PgParam value) {
  statement.params.push_back(std::move(value));
  // The size after the push is the number, as parameters count from 1: the third value gives "$3".
  return "$" + std::to_string(statement.params.size());
}

void append_tenant_clause(const std::optional<std::string>& tenant_column, std::optional<std::int64_t> tenant,
                          SqlStatement& statement) {
  if (!tenant_column) return;
  // An absent tenant binds null, and "= NULL" is true for no row, so the condition then matches
  // nothing.
  const std::string n = add_param(statement, tenant ? PgParam::integer(*tenant) : PgParam::null());
  statement.sql += " AND " + quoted_name(*tenant_column) + " = " + n;
}

}  // namespace qv
