// The query runner: one SELECT over a query's table or view, with the call's filters, search
// text, sort column and direction, bounded by the definition's limit, answered as a record set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/column_discovery.hpp"
#include "qvserver/src/data/data_error.hpp"
#include "qvserver/src/data/query/query_definition.hpp"
#include "qvserver/src/data/sql_text.hpp"

namespace qv {

// What a host's page calls keep for one query: the shared definition and its learned columns.
struct QueryEntry {
  explicit QueryEntry(std::shared_ptr<const QueryDef> def) : definition(std::move(def)) {}

  std::shared_ptr<const QueryDef> definition;
  ColumnCache columns;  // one FieldSchema per entry of `columns`, in that order
};

// The call's `data` ("filters", "search", "sort", "direction") for a caller with `tenant`.
DataResult<Json> run_orb_query(QueryEntry& entry, PgConnection& connection, const Json& data,
                               std::optional<std::int64_t> tenant);

// The same answer as JSON text, the text json_dump gives for run_orb_query's value, written
// without building the rows as JSON values first.
DataResult<std::string> run_orb_query_text(QueryEntry& entry, PgConnection& connection, const Json& data,
                                           std::optional<std::int64_t> tenant);
// The statement for `data`, checked against the definition; the first fault answers.
DataResult<SqlStatement> query_statement(const QueryDef& query, const Json& data, std::optional<std::int64_t> tenant);

// The entry's learned columns, discovering and checking them on first use. A failure stores
// nothing.
DataResult<SharedFieldSchemas> query_columns(QueryEntry& entry, PgConnection& connection);

}  // namespace qv
