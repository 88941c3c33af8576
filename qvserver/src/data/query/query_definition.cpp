/*
 * Turns the JSON text of a query definition into a QueryDef, or into the list of problems found in
 * it. parse_query_definition gives up at once only when read_definition_object yields no document;
 * after that it checks one member after another and goes on past a bad one, so that a single run
 * reports several mistakes. The helpers add to the same problem list, except read_filter, whose
 * empty result the caller reports. A query is returned only if that list is still empty at the
 * end.
 */
#include "qvserver/src/data/query/query_definition.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::string_view plain_message = "a plain column or table name";
constexpr std::string_view column_list_message = "a list of plain column names";
constexpr std::string_view query_name_message = "the query's name, e.g. \"Members.List\"";
constexpr std::string_view table_required_message = "required (a table, or a view for joins)";
constexpr std::string_view columns_message = "the columns the query returns";
constexpr std::string_view filters_message = "an object: filter name \u2192 column";
constexpr std::string_view filter_message =
    "a column name, or { \"column\": \"status\", \"all_excludes\": [\"Deleted\"] }";
constexpr std::string_view roles_message = "a list of role names";
constexpr std::string_view limit_message = "1 to 100000 rows";
constexpr std::uint64_t max_limit = 100000;

// The members that parse_query_definition reads from the root; a new one has to be added both here
// and there.
constexpr std::array<std::string_view, 10> top_level_keys = {
    "columns", "filters", "key", "limit", "query", "roles", "search", "sort", "table",
    "tenant_column"};

// Gives a pointer into the object, valid only as long as the document lives. A member set to JSON
// null is found and then fails the type checks, unlike a missing one.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_plain_text(const Json* value) {
  // The order matters: the string may be taken by reference only once the value is known to exist
  // and to be a string.
  return value != nullptr && value->is_string() &&
         is_plain_name(value->get_ref<const std::string&>());
}

// Lets is_list_of check for a list of strings without any rule for their content, since excluded
// values are data and not names.
bool is_any_text(std::string_view) { return true; }

// Empty both for a missing member and for a bad one; only the bad one adds a problem, and that is
// what later makes the whole parse fail.
std::optional<std::string> optional_plain(const Json& object, std::string_view key,
                                          DefinitionProblems& problems) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!is_plain_text(value)) {
    add_definition_problem(problems, key, plain_message);
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::vector<std::string> optional_column_list(const Json& object, std::string_view key,
                                              DefinitionProblems& problems) {
  const Json* value = member(object, key);
  if (value == nullptr) return {};
  if (!is_list_of(*value, is_plain_name)) {
    add_definition_problem(problems, key, column_list_message);
    return {};
  }
  return string_list(*value);
}

// Accepts the short form, "status", and the object form with "column" and an optional
// "all_excludes". Any mistake gives an empty result, so the caller reports one message for the
// whole filter.
std::optional<QueryFilter> read_filter(const std::string& name, const Json& value) {
  QueryFilter filter;
  filter.name = name;
  if (value.is_string()) {
    filter.column = value.get<std::string>();
  } else if (value.is_object()) {
    const Json* column = member(value, "column");
    if (column == nullptr || !column->is_string()) return std::nullopt;
    filter.column = column->get<std::string>();
    if (const Json* excludes = member(value, "all_excludes")) {
      if (!is_list_of(*excludes, is_any_text)) return std::nullopt;
      filter.all_excludes = string_list(*excludes);
    }
  } else {
    return std::nullopt;
  }
  // One check for both forms; the filter's name, which is the key in the JSON object, must be a
  // plain name just like its column.
  if (!is_plain_name(filter.name) || !is_plain_name(filter.column)) return std::nullopt;
  return filter;
}

}  // namespace

DefinitionResult<QueryDef> parse_query_definition(std::string_view text) {
  DefinitionProblems problems;
  const auto document = read_definition_object(text, "a query is a JSON object", top_level_keys, problems);
  // Without a document there is nothing further to check, so the problems gathered so far are the
  // answer.
  if (!document) return std::unexpected(std::move(problems));
  const Json& root = *document;

  QueryDef query;
  const Json* name = member(root, "query");
  if (name != nullptr && name->is_string() &&
      is_definition_name(name->get_ref<const std::string&>())) {
    query.query = name->get<std::string>();
  } else {
    add_definition_problem(problems, "query", query_name_message);
  }

  // A missing table and a badly written one get different messages.
  if (const Json* table = member(root, "table"); table == nullptr) {
    add_definition_problem(problems, "table", table_required_message);
  } else if (is_plain_text(table)) {
    query.table = table->get<std::string>();
  } else {
    add_definition_problem(problems, "table", plain_message);
  }

  // Without a "key" member the field keeps the default that QueryDef gives it.
  if (auto key = optional_plain(root, "key", problems)) query.key = std::move(*key);
  query.tenant_column = optional_plain(root, "tenant_column", problems);

  const Json* columns = member(root, "columns");
  // A list with a wrong entry gets two messages, one for its form and one for its purpose. A
  // missing or empty list gets only the second, because a query must return at least one column.
  if (columns != nullptr && !is_list_of(*columns, is_plain_name)) {
    add_definition_problem(problems, "columns", column_list_message);
    add_definition_problem(problems, "columns", columns_message);
  } else if (columns == nullptr || columns->empty()) {
    add_definition_problem(problems, "columns", columns_message);
  } else {
    query.columns = string_list(*columns);
  }

  query.search = optional_column_list(root, "search", problems);
  query.sort = optional_column_list(root, "sort", problems);

  if (const Json* filters = member(root, "filters")) {
    if (!filters->is_object()) {
      add_definition_problem(problems, "filters", filters_message);
    } else {
      for (const auto& [filter_name, value] : filters->items()) {
        if (auto filter = read_filter(filter_name, value)) {
          query.filters.push_back(std::move(*filter));
        } else {
          // The path names the single filter, for example "filters.status", and the loop goes on
          // to the remaining ones.
          add_definition_problem(problems, "filters." + filter_name, filter_message);
        }
      }
    }
  }

  if (const Json* roles = member(root, "roles")) {
    if (is_list_of(*roles, is_role_name)) {
      query.roles = string_list(*roles);
    } else {
      add_definition_problem(problems, "roles", roles_message);
    }
  }

  if (const Json* limit = member(root, "limit")) {
    // The type test comes first, so a negative number, a fraction or a text is refused before it
    // is read as unsigned. 1 and 100000 pass; 0 and 100001 don't.
    if (limit->is_number_unsigned() && limit->get<std::uint64_t>() >= 1 &&
        limit->get<std::uint64_t>() <= max_limit) {
      // The upper bound was checked above, so the narrower type loses nothing.
      query.limit = static_cast<std::uint32_t>(limit->get<std::uint64_t>());
    } else {
      add_definition_problem(problems, "limit", limit_message);
    }
  }

  // A query with even one problem is dropped whole, so callers never see a half-filled definition.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return query;
}

}  // namespace qv
