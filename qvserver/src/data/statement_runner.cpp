/*
 * Runs a method's statements in order between BEGIN and COMMIT; the first error stops the run and
 * rolls it back. For each statement the parameters are looked up in the MethodRun, the query is
 * sent, the count of changed rows is checked, and the result goes into the run's state, where
 * later statements can read it. The conversions at the end turn JSON values into parameters and
 * database types into field type names.
 */
#include "qvserver/src/data/statement_runner.hpp"

#include <algorithm>
#include <limits>

#include "qvserver/src/data/statement_params.hpp"
#include "qvserver/src/store/password_hash.hpp"

namespace qv {
namespace {

// The text goes to run.message and the error carries only the code, with an empty message, which
// marks it as the runner's own refusal.
PgError refusal(MethodRun& run, std::string code, std::string message) {
  run.message = std::move(message);
  return pg_error(std::move(code), "");
}

Json cell_json(const PgRows& rows, const PgRow& row, std::size_t column) {
  if (column >= row.size() || !row[column]) return nullptr;
  return text_value_to_json(rows.columns[column].type_oid, *row[column]);
}

// The statement's result under its `into` name: count, schema and rows.
Json result_object(const PgRows& rows) {
  Json schema = Json::array();
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    schema.push_back({{"name", rows.columns[i].name},
                      {"ord", i},
                      {"type", oid_type_name(rows.columns[i].type_oid)},
                      {"ro", true},
                      {"bind", true}});
  }
  Json out_rows = Json::array();
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    Json cells = Json::array();
    for (std::size_t i = 0; i < rows.columns.size(); ++i) cells.push_back(cell_json(rows, rows.rows[r], i));
    out_rows.push_back({{"id", r}, {"cell", std::move(cells)}});
  }
  return {{"count", rows.rows.size()}, {"schema", std::move(schema)}, {"rows", std::move(out_rows)}};
}

// One statement inside the transaction.
PgResult<void> run_one(PgConnection& c, MethodRun& run, const StatementDef& statement) {
  auto bound = bind_named_parameters<PgParam>(
      statement.sql, [&](std::string_view name) { return lookup_parameter(run, statement, name); });
  if (!bound) return std::unexpected(refusal(run, "qv-arg", bound.error()));
  if (statement.sql.find(":tenant") != std::string::npos && !run.tenant)
    return std::unexpected(refusal(run, "qv-arg", "this session has no tenant"));
  auto rows = query_with_params(c, bound->sql, bound->params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Compared after the statement has run, so undoing a wrong change depends on the caller's
  // rollback: an `expect` of 1 with 0 rows changed ends the whole method.
  if (statement.expect && *statement.expect != rows->affected) {
    return std::unexpected(refusal(run, "qv-expect",
                                   run.object_name + "." + run.method_name + ": expected " +
                                       std::to_string(*statement.expect) + " row(s) to change, not " +
                                       std::to_string(rows->affected)));
  }
  if (statement.into) {
    run.state[*statement.into] = result_object(*rows);
    run.produced.insert(*statement.into);
  } else if (rows->rows.size() == 1) {
    // Without `into`, a single row only fills fields that the state already has; columns with
    // other names are dropped. A result with no rows leaves the state as it was.
    for (std::size_t i = 0; i < rows->columns.size(); ++i) {
      auto field = run.state.find(rows->columns[i].name);
      if (field == run.state.end()) continue;
      field->second = cell_json(*rows, rows->rows[0], i);
      run.produced.insert(rows->columns[i].name);
    }
  } else if (rows->rows.size() > 1) {
    return std::unexpected(refusal(run, "qv-rows",
                                   run.object_name + "." + run.method_name + " returned " +
                                       std::to_string(rows->rows.size()) +
                                       " rows; give the statement an \"into\" field"));
  }
  return {};
}

}  // namespace

PgResult<void> run_statements(PgConnection& c, MethodRun& run) {
  if (c.in_transaction)
    return std::unexpected(pg_error("config", "a transaction is already open on this connection"));
  if (auto begun = simple_query(c, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  c.in_transaction = true;
  for (const StatementDef& statement : run.statements) {
    if (auto r = run_one(c, run, statement); !r) {
      c.in_transaction = false;
      // A broken connection is sent nothing more. The result of ROLLBACK is dropped so that the
      // caller gets the statement's own error. Only the database is rolled back: run.state and
      // run.produced keep what earlier statements wrote.
      if (!c.broken) (void)simple_query(c, "ROLLBACK");
      return r;
    }
  }
  c.in_transaction = false;
  // PostgreSQL checks deferred constraints at COMMIT, so a method can still fail here after its
  // last statement succeeded.
  if (auto committed = simple_query(c, "COMMIT"); !committed) return std::unexpected(std::move(committed.error()));
  return {};
}

// The order decides which value wins. The names user, host and tenant come from the run itself, so
// an argument of the same name cannot replace them. Then come password parameters, fields an
// earlier statement produced, arguments, and the rest of the state: once a statement has returned
// `id` into the state, `:id` is that value even if the caller sent another.
std::optional<PgParam> lookup_parameter(const MethodRun& run, const StatementDef& statement, std::string_view name) {
  if (name == "user") return run.user ? PgParam::integer(*run.user) : PgParam::null();
  if (name == "host") return PgParam::text(run.host);
  if (name == "tenant") return run.tenant ? PgParam::integer(*run.tenant) : PgParam::null();
  if (std::find(statement.hash.begin(), statement.hash.end(), name) != statement.hash.end()) {
    auto arg = run.args.is_object() ? run.args.find(name) : run.args.end();
    // A missing or non-string password ends the lookup here, because the sources below would bind
    // a value without hashing it.
    if (arg == run.args.end() || !arg->is_string()) return std::nullopt;
    return PgParam::text(hash_password(arg->get_ref<const std::string&>()));
  }
  if (run.produced.contains(name)) {
    auto field = run.state.find(name);
    if (field == run.state.end()) return std::nullopt;
    return json_to_param(field->second);
  }
  if (run.args.is_object()) {
    if (auto arg = run.args.find(name); arg != run.args.end()) return json_to_param(*arg);
  }
  if (auto field = run.state.find(name); field != run.state.end()) return json_to_param(field->second);
  return std::nullopt;
}

PgParam json_to_param(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return PgParam::null();
    case Json::value_t::boolean:
      return PgParam::boolean(value.get<bool>());
    case Json::value_t::number_integer:
      return PgParam::integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Integer parameters are signed 64-bit: 9223372036854775807 still fits, and anything larger
      // is bound as floating point.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return PgParam::integer(static_cast<std::int64_t>(u));
      return PgParam::floating(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return PgParam::floating(value.get<double>());
    case Json::value_t::string:
      return PgParam::text(value.get<std::string>());
    default:
      return PgParam::text(json_dump(value));
  }
}

std::string oid_type_name(std::uint32_t oid) {
  switch (oid) {
    case 16: return "bool";
    case 20: case 21: case 23: return "int";
    case 700: case 701: return "float";
    case 1700: return "decimal";
    case 1082: return "date";
    case 1114: case 1184: return "datetime";
    case 114: case 3802: return "json";
    default: return "string";
  }
}

std::string column_type_name(std::string_view t) {
  if (t == "smallint" || t == "integer" || t == "bigint") return "int";
  if (t == "real" || t == "double precision") return "float";
  if (t == "numeric") return "decimal";
  if (t == "boolean") return "bool";
  if (t == "date") return "date";
  // A prefix test, since information_schema spells the type out, as in "timestamp without time
  // zone".
  if (t.size() >= 9 && t.starts_with("timestamp")) return "datetime";
  if (t == "json" || t == "jsonb") return "json";
  return "string";
}

}  // namespace qv
