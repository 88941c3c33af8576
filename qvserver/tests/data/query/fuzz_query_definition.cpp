// Any text: the reader never crashes, and a query it accepts names only plain tables and
// columns, the names that reach SQL between double quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/data/query/query_definition.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void require_plain(const std::vector<std::string>& names) {
  for (const auto& name : names) require(qv::is_plain_name(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = qv::parse_query_definition(text);
  if (!query) {
    require(!query.error().empty());
    return 0;
  }
  require(qv::is_definition_name(query->query));
  require(qv::is_plain_name(query->table) && qv::is_plain_name(query->key));
  if (query->tenant_column) require(qv::is_plain_name(*query->tenant_column));
  require(!query->columns.empty());
  require_plain(query->columns);
  require_plain(query->search);
  require_plain(query->sort);
  for (const auto& filter : query->filters) {
    require(qv::is_plain_name(filter.name) && qv::is_plain_name(filter.column));
  }
  require(query->limit >= 1 && query->limit <= 100000);
  return 0;
}
