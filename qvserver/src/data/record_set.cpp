#include "qvserver/src/data/record_set.hpp"

namespace qv {

Json schema_entry(std::string_view name, std::size_t ord, bool bind, bool ro, const FieldSchema& schema) {
  return {{"bind", bind},
          {"len", schema.len ? Json(*schema.len) : Json(nullptr)},
          {"name", name},
          {"ord", ord},
          {"ro", ro},
          {"type", schema.type}};
}

Json record_row(const PgRows& rows, std::size_t r, std::size_t cells) {
  Json cell = Json::array();
  for (std::size_t i = 1; i <= cells; ++i) cell.push_back(row_cell_json(rows, r, i));
  return {{"cell", std::move(cell)}, {"id", row_cell_json(rows, r, 0)}};
}

Json record_rows(const PgRows& rows, std::size_t cells) {
  Json out = Json::array();
  for (std::size_t r = 0; r < rows.rows.size(); ++r) out.push_back(record_row(rows, r, cells));
  return out;
}

Json record_set(Json schema, Json rows) {
  const std::size_t count = rows.size();
  return {{"count", count}, {"rows", std::move(rows)}, {"schema", std::move(schema)}};
}

}  // namespace qv
