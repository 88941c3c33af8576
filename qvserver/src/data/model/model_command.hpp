// Model commands: "new", "open", "save" and "delete" of one row of a model's table, each one
// parameterised statement under the model's tenant, owner, audit, soft-delete and read-only
// rules, answered in the record-set form the pages' forms read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/data/column_discovery.hpp"
#include "qvserver/src/data/data_error.hpp"
#include "qvserver/src/data/model/model_definition.hpp"
#include "qvserver/src/data/sql_text.hpp"

namespace qv {

// What a host's page calls keep for one model: the shared definition and its learned columns.
struct ModelEntry {
  explicit ModelEntry(std::shared_ptr<const ModelDef> def) : definition(std::move(def)) {}

  std::shared_ptr<const ModelDef> definition;
  ColumnCache columns;  // one FieldSchema per field, in field order
};

// The caller's scope over a model's rows: the session's tenant and user id, and the owner
// rule in force (none when the model has none or one of the caller's roles lifts it).
struct ModelScope {
  std::optional<std::int64_t> tenant;
  std::optional<std::int64_t> user;
  const OwnerRule* owner = nullptr;
};

// One command of the call's `data` ("command", "id", "record": {"fields": [...]}) for a caller
// with that tenant, user id and roles. Runs at most one statement besides the entry's first
// column discovery.
DataResult<Json> run_model_command(ModelEntry& entry, PgConnection& connection, const Json& data,
                                   std::optional<std::int64_t> tenant, std::optional<std::int64_t> user,
                                   const std::vector<std::string>& roles);

// The owner rule that applies to a caller with `roles`: none when a role is in except_roles.
const OwnerRule* owner_scope(const ModelDef& model, const std::vector<std::string>& roles);

// With an owner rule: the user id as the next parameter (null when absent) and
// ` AND "column" IN (SELECT "table"."value_column" FROM "table" WHERE "table"."user_column" = $n)`.
// The subquery's names are qualified by the owner table, so a name missing there never
// resolves to the outer row.
void append_owner_clause(const OwnerRule* owner, std::optional<std::int64_t> user, SqlStatement& statement);

// True for an absent or null id, the integer 0, "" and "0"; 0.0 is an id.
bool is_no_id(const Json& id);

// The fields a save writes, in the order sent, each with its parameter.
using WrittenFields = std::vector<std::pair<std::string, PgParam>>;

// The refusal of a save whose "record" is missing or has no "fields" array.
inline constexpr std::string_view kSaveRecordForm =
    R"(save needs a "record" of the form {"fields": [{"name": "title", "value": "Hello"}]})";

// The writable fields of `data`'s "/record/fields": read-only fields skipped, the first element
// of a name kept, "" as NULL for every learned type but "string". An unknown name is refused,
// and so is a record without a "fields" array (an empty one writes nothing).
DataResult<WrittenFields> written_fields(const ModelDef& model, const FieldSchemas& schemas, const Json& data);

SqlStatement open_statement(const ModelDef& model, const Json& id, const ModelScope& scope);
SqlStatement update_statement(const ModelDef& model, const WrittenFields& fields, const Json& id,
                              const ModelScope& scope);
SqlStatement insert_statement(const ModelDef& model, const WrittenFields& fields, const ModelScope& scope);
SqlStatement delete_statement(const ModelDef& model, const Json& id, const ModelScope& scope);

// The entry's learned columns, discovering and checking them on first use. A failure stores
// nothing.
DataResult<SharedFieldSchemas> model_columns(ModelEntry& entry, PgConnection& connection);

// The record set of a model answer: one schema object per field.
Json record_set(const ModelDef& model, const FieldSchemas& schemas, Json rows);

// {"command", "id", "message": "", "recordSet" (when given), "success": true}.
Json command_answer(std::string_view command, Json id, std::optional<Json> records);

}  // namespace qv
