// Runs the statements of one object method in one transaction on a borrowed connection, with
// `:name` parameters taken from the caller's identity, the arguments and the object's state;
// and the conversions between JSON values, query parameters and field type names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/statement_def.hpp"
#include "qvserver/src/pg/query.hpp"

namespace qv {

struct MethodRun {
  std::vector<StatementDef> statements;
  std::optional<std::int64_t> tenant;
  std::optional<std::int64_t> user;
  std::string host;
  Json args = Json::object();
  std::set<std::string, std::less<>> produced;
  std::map<std::string, Json, std::less<>> state;
  std::optional<std::string> message;  // set when the runner refuses a statement itself
  std::string object_name;
  std::string method_name;
};

// Every statement of `run` in one transaction. The runner's own refusals have the code
// "qv-arg", "qv-expect" or "qv-rows", an empty message, and the caller's text in run.message.
PgResult<void> run_statements(PgConnection& connection, MethodRun& run);

// The value of the parameter `name` of `statement`, or none.
std::optional<PgParam> lookup_parameter(const MethodRun& run, const StatementDef& statement, std::string_view name);

PgParam json_to_param(const Json& value);

// Field type names: of a result column's type OID, and of information_schema's data_type.
std::string oid_type_name(std::uint32_t oid);
std::string column_type_name(std::string_view data_type);

}  // namespace qv
