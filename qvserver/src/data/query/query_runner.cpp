/*
 * Turns one call's filters, search text, sort column and direction into a single SELECT, runs it
 * and answers the rows as a JSON value or as JSON text. Both forms go through run_query_rows,
 * which checks the tenant, has query_columns check the table and cache its column schemas, then
 * builds and runs the statement. Filter and search values enter the SQL as parameters, while a
 * sort column must be one the definition lists. The key is result column 0 and the listed columns
 * follow from 1, the layout that record_rows and append_record_rows read.
 */
#include "qvserver/src/data/query/query_runner.hpp"

#include <algorithm>

#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/data/record_set.hpp"
#include "qvserver/src/data/statement_runner.hpp"
#include "qvserver/src/lib/ascii_text.hpp"

namespace qv {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Gathers the columns the statement can name, so that query_columns reports a missing one before
// the SELECT runs. A name may appear twice, as when the key is also in `columns`.
std::vector<std::string> required_columns(const QueryDef& query) {
  std::vector<std::string> names;
  if (query.tenant_column) names.push_back(*query.tenant_column);
  names.push_back(query.key);
  for (const auto* list : {&query.columns, &query.search, &query.sort}) names.insert(names.end(), list->begin(), list->end());
  for (const QueryFilter& filter : query.filters) names.push_back(filter.column);
  return names;
}

// A filter's value that selects rows: anything but null, "" and "All".
bool selects(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text != "All";
  }
  // Numbers and booleans select too, so 0 and false are real filter values and not "unset".
  return true;
}

// The text as a LIKE pattern's literal: backslashes doubled first, then "%" and "_" escaped.
std::string like_literal(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // One pass looks at each character of the input once, so an added backslash is not escaped
    // again: 50%_a becomes 50\%\_a.
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

// Adds one equality for a filter that is set and the filter's exclusions for one that is not.
// Clauses follow the definition's order, whatever order the call used.
DataResult<void> append_filters(const QueryDef& query, const Json& data, SqlStatement& s) {
  const Json& given = data_member(data, "filters");
  if (!given.is_null() && !given.is_object()) return data_error(DataErrorKind::BadRequest, "filters is an object");
  if (given.is_object()) {
    for (const auto& [name, value] : given.items()) {  // in name order
      // An unknown name is refused, since ignoring it would answer more rows than the caller asked
      // for.
      const bool known = std::any_of(query.filters.begin(), query.filters.end(),
                                     [&](const QueryFilter& f) { return f.name == name; });
      if (!known) return data_error(DataErrorKind::BadRequest, query.query + " has no filter " + name);
    }
  }
  for (const QueryFilter& filter : query.filters) {
    const Json& value = data_member(given, filter.name);
    const std::string column = quoted_name(filter.column);
    if (selects(value)) {
      s.sql += " AND " + column + " = " + add_param(s, json_to_param(value));
      continue;
    }
    // IS DISTINCT FROM treats NULL as an ordinary value, so rows whose column is NULL stay in;
    // with <> they would drop out.
    for (const std::string& excluded : filter.all_excludes)
      s.sql += " AND " + column + " IS DISTINCT FROM " + add_param(s, PgParam::text(excluded));
  }
  return {};
}

// Missing, non-text or blank search text adds nothing, even for a query without search columns;
// only real text is refused there.
DataResult<void> append_search(const QueryDef& query, const Json& data, SqlStatement& s) {
  const Json& search = data_member(data, "search");
  if (!search.is_string()) return {};
  const std::string_view text = trim_ascii_space(search.get_ref<const std::string&>());
  if (text.empty()) return {};
  if (query.search.empty()) return data_error(DataErrorKind::BadRequest, query.query + " can't be searched");
  std::string pattern = "%";
  pattern += like_literal(text);
  pattern += '%';
  // One parameter serves every search column. Searching a_b over name and code binds %a\_b% once
  // and compares both columns with the same placeholder.
  const std::string n = add_param(s, PgParam::text(std::move(pattern)));
  std::string group;
  for (const std::string& column : query.search) {
    if (!group.empty()) group += " OR ";
    group += quoted_name(column) + "::text ILIKE " + n;
  }
  // AND binds tighter than OR, so without the parentheses a match in a later search column would
  // bypass the tenant and filter conditions.
  s.sql += " AND (" + group + ")";
  return {};
}

// The ORDER BY item before the key: "" when there is no sort column.
DataResult<std::string> sort_item(const QueryDef& query, const Json& data) {
  // The direction is checked before the column is chosen, so a bad one is refused even when the
  // query has nothing to sort by. Given without a sort column, it applies to the default one.
  bool descending = false;
  if (const Json& direction = data_member(data, "direction"); direction.is_string()) {
    const std::string lowered = ascii_lower(direction.get<std::string>());
    if (lowered == "desc") {
      descending = true;
    } else if (lowered != "asc") {
      return data_error(DataErrorKind::BadRequest, "direction " + lowered + ": asc or desc");
    }
  }
  std::string column;
  if (const Json& sort = data_member(data, "sort"); sort.is_string() && !sort.get_ref<const std::string&>().empty()) {
    column = sort.get<std::string>();
    // A column name can't be a parameter and goes into the SQL text, so it has to equal an entry
    // of the definition's list.
    if (!contains(query.sort, column))
      return data_error(DataErrorKind::BadRequest, query.query + " can't be sorted by " + column);
  } else if (!query.sort.empty()) {
    column = query.sort.front();
  } else {
    return std::string();
  }
  // NULL counts as the lowest value both ways, which makes descending the exact reverse of
  // ascending; PostgreSQL's defaults put NULLs at the other end. The trailing comma is for the key
  // that query_statement adds.
  return quoted_name(column) + (descending ? " DESC NULLS LAST, " : " ASC NULLS FIRST, ");
}

}  // namespace

DataResult<SqlStatement> query_statement(const QueryDef& query, const Json& data, std::optional<std::int64_t> tenant) {
  SqlStatement s;
  // "WHERE true" lets each later condition start with " AND ", whichever of them are present.
  s.sql = "SELECT " + quoted_name(query.key) + ", " + quoted_names(query.columns) + " FROM " +
          quoted_name(query.table) + " WHERE true";
  append_tenant_clause(query.tenant_column, tenant, s);
  if (auto r = append_filters(query, data, s); !r) return std::unexpected(std::move(r.error()));
  if (auto r = append_search(query, data, s); !r) return std::unexpected(std::move(r.error()));
  auto item = sort_item(query, data);
  if (!item) return std::unexpected(std::move(item.error()));
  // The key settles ties in the sort column, so that LIMIT cuts equal rows in a steady order when
  // keys are distinct. It ascends even when the sort column descends.
  s.sql += " ORDER BY " + *item + quoted_name(query.key) + " LIMIT " + std::to_string(query.limit);
  return s;
}

DataResult<SharedFieldSchemas> query_columns(QueryEntry& entry, PgConnection& connection) {
  if (SharedFieldSchemas cached = entry.columns.get()) return cached;
  const QueryDef& query = *entry.definition;
  const std::string table = quoted_name(query.table);
  auto columns = check_table_columns(connection, query.table, required_columns(query),
                                     "query " + query.query + ": table or view " + table + " doesn't exist",
                                     "query " + query.query + ": " + table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Holds schemas for `query.columns` alone and in that order, because run_query_rows pairs them
  // by index. The wider list from required_columns is only checked.
  auto list = std::make_shared<const FieldSchemas>(field_schemas(*columns, query.columns));
  entry.columns.store(list);
  return list;
}

namespace {

// The rows of the call and the schema of the answer.
struct QueryRun {
  PgRows rows;
  Json schema;
};

DataResult<QueryRun> run_query_rows(QueryEntry& entry, PgConnection& connection, const Json& data,
                                    std::optional<std::int64_t> tenant) {
  const QueryDef& query = *entry.definition;
  // query_statement makes no such refusal itself, so a tenant-bound query without a tenant has to
  // stop here, before the database is used.
  if (query.tenant_column && !tenant) return data_error(DataErrorKind::Forbidden, "this session has no tenant");
  auto schemas = query_columns(entry, connection);
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  auto statement = query_statement(query, data, tenant);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto rows = query_with_params(connection, statement->sql, statement->params);
  if (!rows) return database_failure(std::move(rows.error()));
  Json schema = Json::array();
  for (std::size_t i = 0; i < query.columns.size(); ++i)
    schema.push_back(schema_entry(query.columns[i], i, true, true, (**schemas)[i]));
  return QueryRun{std::move(*rows), std::move(schema)};
}

}  // namespace

DataResult<Json> run_orb_query(QueryEntry& entry, PgConnection& connection, const Json& data,
                               std::optional<std::int64_t> tenant) {
  auto run = run_query_rows(entry, connection, data, tenant);
  if (!run) return std::unexpected(std::move(run.error()));
  return Json{{"command", "query"},
              {"message", ""},
              {"recordSet", record_set(std::move(run->schema), record_rows(run->rows, entry.definition->columns.size()))},
              {"success", true}};
}

// Must stay in step with run_orb_query: a member added there has to be written here too, at its
// place in byte order, or the two answers differ.
DataResult<std::string> run_orb_query_text(QueryEntry& entry, PgConnection& connection, const Json& data,
                                           std::optional<std::int64_t> tenant) {
  auto run = run_query_rows(entry, connection, data, tenant);
  if (!run) return std::unexpected(std::move(run.error()));
  // The members in byte order, as the writer puts those of run_orb_query's answer.
  std::string out = "{\"command\":\"query\",\"message\":\"\",\"recordSet\":{\"count\":" +
                    std::to_string(run->rows.rows.size()) + ",\"rows\":";
  append_record_rows(out, run->rows, entry.definition->columns.size());
  out += ",\"schema\":";
  append_json(out, run->schema);
  out += "},\"success\":true}";
  return out;
}

}  // namespace qv
