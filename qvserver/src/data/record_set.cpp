/*
 * Puts result rows into the record-set form twice over: as JSON values, from record_row up to
 * record_set, and as text appended straight to a string. Both read the row id from result column 0
 * and the cells from column 1 on, so a SELECT has to put its key first. The two paths must change
 * together, as their output has to match.
 */
#include "qvserver/src/data/record_set.hpp"

#include <charconv>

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
  cell.get_ref<Json::array_t&>().reserve(cells);
  for (std::size_t i = 1; i <= cells; ++i) cell.push_back(row_cell_json(rows, r, i));
  return {{"cell", std::move(cell)}, {"id", row_cell_json(rows, r, 0)}};
}

Json record_rows(const PgRows& rows, std::size_t cells) {
  Json out = Json::array();
  for (std::size_t r = 0; r < rows.rows.size(); ++r) out.push_back(record_row(rows, r, cells));
  return out;
}

void append_cell_json(std::string& out, const PgRows& rows, std::size_t r, std::size_t column) {
  const PgRow& row = rows.rows[r];
  if (column >= row.size() || !row[column]) {
    out += "null";
    return;
  }
  // A column without a description is taken as type 25, which no case lists, so its text is
  // written as a JSON string.
  const std::uint32_t oid = column < rows.columns.size() ? rows.columns[column].type_oid : 25;
  const std::string& text = *row[column];
  switch (oid) {
    case 20: case 21: case 23: case 26:
      if (auto v = read_signed(text)) {
        // 24 characters hold any signed 64-bit number; the longest, the lowest negative one, takes
        // 20. Text that read_signed can't read falls through to a JSON string.
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, *v);
        out.append(digits, written.ptr);
        return;
      }
      break;
    case 16: case 700: case 701: case 1114: case 1184: case 114: case 3802:
      append_json(out, text_value_to_json(oid, text));
      return;
    default:
      break;
  }
  append_json_string(out, text);
}

void append_record_rows(std::string& out, const PgRows& rows, std::size_t cells) {
  // A guess that saves regrowing, not a limit: 100 rows of 5 cells reserve 2 + 100 * (16 + 60) =
  // 7602 more bytes.
  out.reserve(out.size() + 2 + rows.rows.size() * (16 + 12 * cells));
  out += '[';
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (r > 0) out += ',';
    out += "{\"cell\":[";
    for (std::size_t i = 1; i <= cells; ++i) {
      if (i > 1) out += ',';
      append_cell_json(out, rows, r, i);
    }
    out += "],\"id\":";
    append_cell_json(out, rows, r, 0);
    out += '}';
  }
  out += ']';
}

Json record_set(Json schema, Json rows) {
  const std::size_t count = rows.size();
  return {{"count", count}, {"rows", std::move(rows)}, {"schema", std::move(schema)}};
}

}  // namespace qv
