/*
 * Turns a statement's rows into JSON in three layers: all_rows steps the statement to its end,
 * row_object builds an object from the current row, and column_json reads one column by its
 * declared type. The first error ends the work and drops the rows gathered so far.
 */
#include "jix-worker/src/store/row_json.hpp"

#include <utility>

namespace jix {

using qv::Json;

DbResult<Json> column_json(const Statement& st, int index, Col type) {
  switch (type) {
    case Col::text: {
      auto v = st.read_text(index);
      if (!v) return std::unexpected(v.error());
      return Json(std::move(*v));
    }
    case Col::text_or_empty:
    case Col::optional_text: {
      auto v = st.read_optional_text(index);
      if (!v) return std::unexpected(v.error());
      if (*v) return Json(std::move(**v));
      return type == Col::optional_text ? Json(nullptr) : Json("");
    }
    case Col::integer: {
      auto v = st.read_integer(index);
      if (!v) return std::unexpected(v.error());
      return Json(*v);
    }
    case Col::optional_integer: {
      auto v = st.read_optional_integer(index);
      if (!v) return std::unexpected(v.error());
      return *v ? Json(**v) : Json(nullptr);
    }
    case Col::boolean: {
      auto v = st.read_boolean(index);
      if (!v) return std::unexpected(v.error());
      return Json(*v);
    }
  }
  return Json(nullptr);
}

DbResult<Json> row_object(const Statement& st, std::initializer_list<Field> fields) {
  Json object = Json::object();
  // The index is the field's place in the list, so `fields` must follow the column order of the
  // SELECT.
  int i = 0;
  for (const Field& f : fields) {
    auto v = column_json(st, i++, f.type);
    if (!v) return std::unexpected(v.error());
    object[f.key] = std::move(*v);
  }
  return object;
}

DbResult<Json> all_rows(Statement& st, std::initializer_list<Field> fields) {
  Json rows = Json::array();
  for (;;) {
    // Steps before reading, so a row already current on entry would be passed over.
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto row = row_object(st, fields);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace jix
