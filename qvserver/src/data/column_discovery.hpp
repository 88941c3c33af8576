// What a model or query entry learns of its table: the columns the database reports, checked
// against the names its definition uses, and kept per entry behind a mutex that is never held
// while the database is asked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/data/data_error.hpp"
#include "qvserver/src/pg/query.hpp"

namespace qv {

// One row of the discovery query; a cell that is NULL or of another type gives "" or none.
struct ColumnInfo {
  std::string column_name;
  std::string data_type;
  std::optional<std::int64_t> character_maximum_length;
};

// What the discovery learned of one field: its field type name and its length.
struct FieldSchema {
  std::string type;
  std::optional<std::int64_t> len;

  friend bool operator==(const FieldSchema&, const FieldSchema&) = default;
};

using FieldSchemas = std::vector<FieldSchema>;
using SharedFieldSchemas = std::shared_ptr<const FieldSchemas>;

// The columns of `table` in the current schema (none when there is no such table).
PgResult<std::vector<ColumnInfo>> discover_columns(PgConnection& connection, std::string_view table);

// The columns of `table`, after checking that it exists and has every `required` name:
// `no_table` when the database reports no column, else `{missing_prefix} has no column [...]`
// with the missing names quoted, in the order of `required`.
DataResult<std::vector<ColumnInfo>> check_table_columns(PgConnection& connection, std::string_view table,
                                                        const std::vector<std::string>& required,
                                                        std::string_view no_table,
                                                        std::string_view missing_prefix);

// One FieldSchema per name, from the column of that name (names that `check_table_columns`
// found).
FieldSchemas field_schemas(const std::vector<ColumnInfo>& columns, const std::vector<std::string>& names);

// An entry's learned list. Two first callers may both discover; the later store wins.
class ColumnCache {
 public:
  SharedFieldSchemas get() const {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void store(SharedFieldSchemas list) {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
  }

 private:
  mutable std::mutex mutex_;
  SharedFieldSchemas list_;
};

}  // namespace qv
