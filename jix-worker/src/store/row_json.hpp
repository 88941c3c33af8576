// Rows of a statement as JSON objects: each column read with its typed reader and set under its
// key (a column of another type than the one named is a database error).
#pragma once

#include <initializer_list>

#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// How one column becomes a JSON value: text_or_empty gives "" for NULL, optional_text null.
enum class Col { text, text_or_empty, optional_text, integer, optional_integer, boolean };

struct Field {
  const char* key;
  Col type;
};

DbResult<qv::Json> column_json(const Statement& st, int index, Col type);
// The current row as an object, column i under fields[i].
DbResult<qv::Json> row_object(const Statement& st, std::initializer_list<Field> fields);
// Every row the statement has left, as objects in its order.
DbResult<qv::Json> all_rows(Statement& st, std::initializer_list<Field> fields);

}  // namespace jix
