/*
 * Asks PostgreSQL's information_schema which columns a table has and turns the answer into a type
 * and length for each field. check_table_columns runs discover_columns and refuses a table that is
 * absent or lacks a required name; field_schemas then picks from the accepted list by name.
 * Nothing is cached here, so a caller that wants to avoid repeating the query keeps the result
 * itself.
 */
#include "qvserver/src/data/column_discovery.hpp"

#include <algorithm>

#include "qvserver/src/data/sql_text.hpp"
#include "qvserver/src/data/statement_runner.hpp"

namespace qv {
namespace {

std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

bool has_column(const std::vector<ColumnInfo>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return c.column_name == name; });
}

}  // namespace

// A table that doesn't exist gives no rows rather than an error, which is how check_table_columns
// tells. The query sets no order, so columns are looked up by name.
PgResult<std::vector<ColumnInfo>> discover_columns(PgConnection& connection, std::string_view table) {
  auto rows = query_with_params(connection,
                                "SELECT column_name, data_type, character_maximum_length FROM "
                                "information_schema.columns WHERE table_schema = current_schema() AND "
                                "table_name = $1",
                                {PgParam::text(std::string(table))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ColumnInfo> out;
  out.reserve(rows->rows.size());
  for (std::size_t r = 0; r < rows->rows.size(); ++r) {
    ColumnInfo info;
    info.column_name = text_or_empty(row_cell_json(*rows, r, 0));
    info.data_type = text_or_empty(row_cell_json(*rows, r, 1));
    const Json len = row_cell_json(*rows, r, 2);
    // The length is NULL for a type without one, such as integer, and then stays unset.
    if (len.is_number_integer()) info.character_maximum_length = len.get<std::int64_t>();
    out.push_back(std::move(info));
  }
  return out;
}

DataResult<std::vector<ColumnInfo>> check_table_columns(PgConnection& connection, std::string_view table,
                                                        const std::vector<std::string>& required,
                                                        std::string_view no_table,
                                                        std::string_view missing_prefix) {
  auto columns = discover_columns(connection, table);
  if (!columns) return database_failure(std::move(columns.error()));
  if (columns->empty()) return data_error(DataErrorKind::SchemaMismatch, std::string(no_table));
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    // The second test keeps a name required twice from being listed twice: with only `id` present,
    // {id, a, a} reports `a` once.
    if (!has_column(*columns, name) && std::find(missing.begin(), missing.end(), name) == missing.end())
      missing.push_back(name);
  }
  if (!missing.empty()) {
    return data_error(DataErrorKind::SchemaMismatch,
                      std::string(missing_prefix) + " has no column [" + quoted_names(missing) + "]");
  }
  return std::move(*columns);
}

FieldSchemas field_schemas(const std::vector<ColumnInfo>& columns, const std::vector<std::string>& names) {
  FieldSchemas out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = std::find_if(columns.begin(), columns.end(), [&](const ColumnInfo& c) { return c.column_name == name; });
    if (it == columns.end()) {
      // A name without a column still takes a slot, so entry i keeps describing names[i].
      out.push_back({"string", std::nullopt});
      continue;
    }
    out.push_back({column_type_name(it->data_type), it->character_maximum_length});
  }
  return out;
}

}  // namespace qv
