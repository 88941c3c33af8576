// Query definitions: one table or view of a site's database as a named, read-only list of rows
// with searching, sorting and named filters, read from its JSON definition file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/data/definition.hpp"

namespace qv {

// A filter a call sets by name; while it is not set to one value, rows whose `column` holds
// one of `all_excludes` are left out.
struct QueryFilter {
  std::string name;
  std::string column;
  std::vector<std::string> all_excludes;

  friend bool operator==(const QueryFilter&, const QueryFilter&) = default;
};

struct QueryDef {
  std::string query;
  std::string table;
  std::string key = "id";
  std::optional<std::string> tenant_column;
  // At least one, in the file's order.
  std::vector<std::string> columns;
  std::vector<std::string> search;
  // The first is the default order.
  std::vector<std::string> sort;
  // In byte order of their names.
  std::vector<QueryFilter> filters;
  std::vector<std::string> roles;
  std::uint32_t limit = 1000;

  friend bool operator==(const QueryDef&, const QueryDef&) = default;
};

// Checks a whole query file and gives the query, or every problem found.
DefinitionResult<QueryDef> parse_query_definition(std::string_view text);

}  // namespace qv
