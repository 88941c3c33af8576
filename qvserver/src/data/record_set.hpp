// The record-set form in which model and query answers carry rows: "count", "rows" (each
// with "cell" and "id") and "schema" (one object per field or column).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/column_discovery.hpp"
#include "qvserver/src/pg/query.hpp"

namespace qv {

// {"bind","len","name","ord","ro","type"} of one field; "len" is null when the schema has none.
Json schema_entry(std::string_view name, std::size_t ord, bool bind, bool ro, const FieldSchema& schema);

// The row object of result row `r`: "id" from column 0, "cell" from columns 1 to `cells`.
Json record_row(const PgRows& rows, std::size_t r, std::size_t cells);

// One row object per result row: "id" from column 0, "cell" from columns 1 to `cells`, each
// converted by its result type (null for NULL).
Json record_rows(const PgRows& rows, std::size_t cells);

// Appends the JSON text of one cell, as json_dump(row_cell_json(rows, r, column)) writes it.
void append_cell_json(std::string& out, const PgRows& rows, std::size_t r, std::size_t column);
// Appends the text json_dump gives for record_rows(rows, cells), written straight from the rows.
void append_record_rows(std::string& out, const PgRows& rows, std::size_t cells);
// {"count": the number of rows, "rows", "schema"}.
Json record_set(Json schema, Json rows);

}  // namespace qv
