// Running SQL on a signed-in connection: the simple query, the extended query with text
// parameters, the reading of the answer into rows, and the JSON value of a result cell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/pg/connection.hpp"

namespace qv {

// The most parameters one extended query carries (the protocol's 16-bit count).
inline constexpr std::size_t kMaxQueryParams = 32767;

// One query parameter, sent as text.
struct PgParam {
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  struct Bytes {
    std::string bytes;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  std::variant<Null, bool, std::int64_t, double, std::string, Bytes> value;

  static PgParam null() { return {Null{}}; }
  static PgParam boolean(bool b) { return {b}; }
  static PgParam integer(std::int64_t i) { return {i}; }
  static PgParam floating(double d) { return {d}; }
  static PgParam text(std::string s) { return {std::move(s)}; }
  static PgParam bytes(std::string b) { return {Bytes{std::move(b)}}; }

  bool is_null() const { return std::holds_alternative<Null>(value); }
  friend bool operator==(const PgParam&, const PgParam&) = default;
};

// The text a parameter is sent as; none for Null.
std::optional<std::string> param_text(const PgParam& param);

struct PgColumn {
  std::string name;
  std::uint32_t type_oid = 0;
};

using PgRow = std::vector<std::optional<std::string>>;

// The whole answer to one query.
struct PgRows {
  std::vector<PgColumn> columns;  // from the last RowDescription
  std::vector<PgRow> rows;        // received after it; a row may differ in length from columns
  std::uint64_t affected = 0;     // from the last CommandComplete
};

// One or more statements without parameters, as one Query message.
PgResult<PgRows> simple_query(PgConnection& connection, std::string_view sql);

// One statement with $1, $2, ... placeholders: Parse, Bind, Describe, Execute and Sync in one write.
PgResult<PgRows> query_with_params(PgConnection& connection, std::string_view sql,
                                   const std::vector<PgParam>& params);

// As query_with_params, giving only the affected-row count.
PgResult<std::uint64_t> execute_statement(PgConnection& connection, std::string_view sql,
                                          const std::vector<PgParam>& params);

// Reads the answer to a sent query up to ReadyForQuery. A malformed or unexpected message
// breaks the connection at once.
PgResult<PgRows> read_results(PgConnection& connection);

// A cell's text as a signed 64-bit decimal: one optional "+" or "-", then ASCII digits, the
// whole text and within range; none otherwise.
std::optional<std::int64_t> read_signed(std::string_view text);

// The JSON value of one cell: null for NULL and for indexes outside the row.
Json row_cell_json(const PgRows& rows, std::size_t row, std::size_t column);

// The JSON value of a cell's text, by the column's type OID.
Json text_value_to_json(std::uint32_t type_oid, std::string_view text);

}  // namespace qv
