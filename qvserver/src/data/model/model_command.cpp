/*
 * Runs a page's new, open, save and delete commands against one model's table. run_model_command
 * settles which rows the caller may reach, gets the column list from model_columns, then hands
 * over to a command function; those that need the database build a statement, run it and wrap the
 * answer. Names are quoted into the SQL, while request values are bound through add_param. The
 * schema list runs parallel to model.fields, so both take the same index. Open, update and delete
 * carry the tenant and owner clauses, so a row outside them looks absent.
 */
#include "qvserver/src/data/model/model_command.hpp"

#include <algorithm>

#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/data/record_set.hpp"
#include "qvserver/src/data/statement_runner.hpp"

namespace qv {
namespace {

// The order of model.fields is kept, because the SELECT list and the schema list both come from
// this and are matched by position.
std::vector<std::string> field_names(const ModelDef& model) {
  std::vector<std::string> names;
  names.reserve(model.fields.size());
  for (const ModelField& field : model.fields) names.push_back(field.name);
  return names;
}

// Every column the model names: key, tenant, audit, soft-delete, owner and field columns.
std::vector<std::string> required_columns(const ModelDef& model) {
  std::vector<std::string> names{model.key};
  // Pointers avoid copying the optionals; an unset one is skipped, so a model without audit
  // columns doesn't demand any.
  for (const auto* column : {&model.tenant_column, &model.created_by, &model.created, &model.updated}) {
    if (*column) names.push_back(**column);
  }
  if (model.soft_delete) names.push_back(model.soft_delete->column);
  if (model.owner) names.push_back(model.owner->column);
  for (const ModelField& field : model.fields) names.push_back(field.name);
  return names;
}

// The table is passed apart from the model because the owner rule's table is reported in the same
// words.
std::string no_table_message(const ModelDef& model, std::string_view table) {
  return "model " + model.model + ": table " + quoted_name(table) + " doesn't exist";
}

std::string missing_prefix(const ModelDef& model, std::string_view table) {
  return "model " + model.model + ": table " + quoted_name(table);
}

// Also the answer for a row that exists outside the caller's tenant or owner scope, since the
// statement matches nothing in either case.
std::unexpected<DataError> not_found(const ModelDef& model, const Json& id) {
  return data_error(DataErrorKind::NotFound, "no " + model.model + " record " + json_dump(id));
}

// The restriction clauses after a statement's own condition: tenant, then owner.
void append_restrictions(const ModelDef& model, const ModelScope& scope, SqlStatement& statement) {
  append_tenant_clause(model.tenant_column, scope.tenant, statement);
  append_owner_clause(scope.owner, scope.user, statement);
}

// Parsing is told not to throw: a default that isn't valid JSON comes back discarded and becomes
// null. Without a default, a bool starts as false and the rest as null.
Json starting_value(const ModelField& field, const FieldSchema& schema) {
  if (field.default_json) {
    Json value = Json::parse(*field.default_json, nullptr, false);
    return value.is_discarded() ? Json(nullptr) : value;
  }
  return schema.type == "bool" ? Json(false) : Json(nullptr);
}

DataResult<Json> command_new(const ModelDef& model, const FieldSchemas& schemas) {
  Json cells = Json::array();
  for (std::size_t i = 0; i < model.fields.size(); ++i) cells.push_back(starting_value(model.fields[i], schemas[i]));
  // Id 0 counts as no id in is_no_id, so a page that sends this record back with save gets an
  // INSERT.
  Json rows = Json::array({Json{{"cell", std::move(cells)}, {"id", 0}}});
  return command_answer("new", 0, record_set(model, schemas, std::move(rows)));
}

DataResult<Json> command_open(const ModelDef& model, const FieldSchemas& schemas, PgConnection& c, const Json& id,
                              const ModelScope& scope) {
  if (is_no_id(id)) return data_error(DataErrorKind::BadRequest, "open needs an id");
  const SqlStatement statement = open_statement(model, id, scope);
  auto rows = query_with_params(c, statement.sql, statement.params);
  if (!rows) return database_failure(std::move(rows.error()));
  if (rows->rows.empty()) return not_found(model, id);
  Json row = record_row(*rows, 0, model.fields.size());
  // Copied out before the row is moved into the answer. The id comes from the row read, not from
  // the request.
  Json key = row["id"];
  return command_answer("open", std::move(key), record_set(model, schemas, Json::array({std::move(row)})));
}

DataResult<Json> command_save(const ModelDef& model, const FieldSchemas& schemas, PgConnection& c, const Json& data,
                              const Json& id, const ModelScope& scope) {
  if (model.read_only) return data_error(DataErrorKind::Forbidden, model.model + " is read-only");
  auto fields = written_fields(model, schemas, data);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The id alone chooses the path: 7 updates, while null, 0, "" or "0" falls through to the
  // insert.
  if (!is_no_id(id)) {
    // Happens when the list was empty or named just read-only fields. An UPDATE needs at least one
    // assignment, so success is answered without asking whether the row exists.
    if (fields->empty()) return command_answer("save", id, std::nullopt);
    const SqlStatement statement = update_statement(model, *fields, id, scope);
    auto affected = execute_statement(c, statement.sql, statement.params);
    if (!affected) return database_failure(std::move(affected.error()));
    if (*affected == 0) return not_found(model, id);
    return command_answer("save", id, std::nullopt);
  }
  // The owner clause narrows a WHERE, which an INSERT doesn't have, so a caller under an owner
  // rule is refused here. A caller with an exempt role has a null scope.owner and goes on.
  if (scope.owner) return data_error(DataErrorKind::Forbidden, model.model + " records can't be created here");
  const SqlStatement statement = insert_statement(model, *fields, scope);
  // Run as a query, not as a plain execute, because RETURNING sends back the new key.
  auto rows = query_with_params(c, statement.sql, statement.params);
  if (!rows) return database_failure(std::move(rows.error()));
  return command_answer("save", row_cell_json(*rows, 0, 0), std::nullopt);
}

DataResult<Json> command_delete(const ModelDef& model, PgConnection& c, const Json& id, const ModelScope& scope) {
  if (model.read_only) return data_error(DataErrorKind::Forbidden, model.model + " is read-only");
  if (is_no_id(id)) return data_error(DataErrorKind::BadRequest, "delete needs an id");
  const SqlStatement statement = delete_statement(model, id, scope);
  auto affected = execute_statement(c, statement.sql, statement.params);
  if (!affected) return database_failure(std::move(affected.error()));
  // The count covers both forms of delete: rows removed, or rows marked by the soft-delete UPDATE.
  if (*affected == 0) return not_found(model, id);
  return command_answer("delete", id, std::nullopt);
}

}  // namespace

DataResult<Json> run_model_command(ModelEntry& entry, PgConnection& connection, const Json& data,
                                   std::optional<std::int64_t> tenant, std::optional<std::int64_t> user,
                                   const std::vector<std::string>& roles) {
  const ModelDef& model = *entry.definition;
  // Checked before anything else, so a tenant model never gets a statement built without a tenant
  // value to restrict it.
  if (model.tenant_column && !tenant) return data_error(DataErrorKind::Forbidden, "this session has no tenant");
  // The scope keeps a pointer into the entry's definition, which must stay in place until the
  // command ends.
  const ModelScope scope{tenant, user, owner_scope(model, roles)};
  const Json& command_value = data_member(data, "command");
  // A missing command and one that isn't a string both become "", which ends at "no command"
  // below.
  const std::string command = command_value.is_string() ? command_value.get<std::string>() : "";
  const Json id = data_member(data, "id");
  // Turns away booleans, arrays and objects; null passes, since new and an inserting save need no
  // id.
  if (!id.is_null() && !id.is_number() && !id.is_string())
    return data_error(DataErrorKind::BadRequest, "id must be a number or a string");
  // Comes before the dispatch, so a table that doesn't match the model is reported even for new or
  // an unknown command.
  auto schemas = model_columns(entry, connection);
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  if (command == "new") return command_new(model, **schemas);
  if (command == "open") return command_open(model, **schemas, connection, id, scope);
  if (command == "save") return command_save(model, **schemas, connection, data, id, scope);
  if (command == "delete") return command_delete(model, connection, id, scope);
  if (command.empty()) return data_error(DataErrorKind::BadRequest, "no command");
  return data_error(DataErrorKind::BadRequest, "unknown command " + command + " (new, open, save, delete)");
}

// One exempt role is enough: with except_roles {admin}, a caller holding {clerk, admin} gets null
// and sees rows without the owner limit. Otherwise the pointer refers into `model`, which must
// outlive it.
const OwnerRule* owner_scope(const ModelDef& model, const std::vector<std::string>& roles) {
  if (!model.owner) return nullptr;
  const auto& except = model.owner->except_roles;
  for (const std::string& role : roles) {
    if (std::find(except.begin(), except.end(), role) != except.end()) return nullptr;
  }
  return &*model.owner;
}

void append_owner_clause(const OwnerRule* owner, std::optional<std::int64_t> user, SqlStatement& statement) {
  if (!owner) return;
  // Without a user the parameter is NULL, and a comparison with NULL is never true, so the
  // subquery is empty and no row matches.
  const std::string n = add_param(statement, user ? PgParam::integer(*user) : PgParam::null());
  const std::string table = quoted_name(owner->table);
  // Starts with AND, so the statement must already have a WHERE condition. The inner columns carry
  // their table's name, so they can't resolve to a column of the outer table.
  statement.sql += " AND " + quoted_name(owner->column) + " IN (SELECT " + table + "." +
                   quoted_name(owner->value_column) + " FROM " + table + " WHERE " + table + "." +
                   quoted_name(owner->user_column) + " = " + n + ")";
}

bool is_no_id(const Json& id) {
  if (id.is_null()) return true;
  // Signed and unsigned values are each read in their stored type, so a large unsigned id isn't
  // converted. A float such as 0.0 isn't an integer here and counts as an id.
  if (id.is_number_integer()) return id.is_number_unsigned() ? id.get<std::uint64_t>() == 0 : id.get<std::int64_t>() == 0;
  if (id.is_string()) {
    const auto& text = id.get_ref<const std::string&>();
    return text.empty() || text == "0";
  }
  return false;
}

DataResult<WrittenFields> written_fields(const ModelDef& model, const FieldSchemas& schemas, const Json& data) {
  WrittenFields out;
  // A record in any other form (its values as members of its own, say) would save nothing and
  // answer success.
  const Json& fields = data_member(data_member(data, "record"), "fields");
  if (!fields.is_array())
    return data_error(DataErrorKind::BadRequest, std::string(kSaveRecordForm));
  for (const Json& element : fields) {
    const Json& name_value = data_member(element, "name");
    const std::string name = name_value.is_string() ? name_value.get<std::string>() : "";
    // One unknown name refuses the whole save, before any statement is built.
    auto field = std::find_if(model.fields.begin(), model.fields.end(),
                              [&](const ModelField& f) { return f.name == name; });
    if (field == model.fields.end())
      return data_error(DataErrorKind::BadRequest, model.model + " has no field " + name);
    // Read-only fields are dropped without an error, so a page may send back a whole record. The
    // first of a repeated name wins: `a` sent as 1 and then 2 writes 1, and PostgreSQL would
    // refuse a column assigned twice.
    if (field->ro || std::any_of(out.begin(), out.end(), [&](const auto& w) { return w.first == name; })) continue;
    const Json& value = data_member(element, "value");
    // The iterator's distance from the start is the field's index, which is also its place in the
    // schema list.
    const FieldSchema& schema = schemas[static_cast<std::size_t>(field - model.fields.begin())];
    const bool empty_text = value.is_string() && value.get_ref<const std::string&>().empty();
    // An emptied input arrives as "", which isn't valid for a type such as a number or date, so it
    // is stored as NULL; a string field keeps the empty text.
    out.emplace_back(name, empty_text && schema.type != "string" ? PgParam::null() : json_to_param(value));
  }
  return out;
}

// The key is selected first and the fields after it, in model order, the layout command_open hands
// to record_row.
SqlStatement open_statement(const ModelDef& model, const Json& id, const ModelScope& scope) {
  SqlStatement s;
  s.sql = "SELECT " + quoted_name(model.key) + ", " + quoted_names(field_names(model)) + " FROM " +
          quoted_name(model.table) + " WHERE " + quoted_name(model.key) + " = ";
  s.sql += add_param(s, json_to_param(id));
  append_restrictions(model, scope, s);
  return s;
}

// Needs a written field or an `updated` column, or SET would be empty; command_save returns early
// when nothing is written. With fields a and b, their values are bound first and second, the id
// third, and the tenant and owner values after that.
SqlStatement update_statement(const ModelDef& model, const WrittenFields& fields, const Json& id,
                              const ModelScope& scope) {
  SqlStatement s;
  std::string set;
  for (const auto& [name, param] : fields) {
    if (!set.empty()) set += ", ";
    set += quoted_name(name) + " = " + add_param(s, param);
  }
  if (model.updated) set += (set.empty() ? "" : ", ") + quoted_name(*model.updated) + " = now()";
  const std::string key_param = add_param(s, json_to_param(id));
  s.sql = "UPDATE " + quoted_name(model.table) + " SET " + set + " WHERE " + quoted_name(model.key) + " = " + key_param;
  append_restrictions(model, scope, s);
  return s;
}

// `columns` and `values` grow in step, so each name lines up with its placeholder or now().
SqlStatement insert_statement(const ModelDef& model, const WrittenFields& fields, const ModelScope& scope) {
  SqlStatement s;
  std::vector<std::string> columns;
  std::vector<std::string> values;
  for (const auto& [name, param] : fields) {
    columns.push_back(quoted_name(name));
    values.push_back(add_param(s, param));
  }
  if (model.tenant_column) {
    columns.push_back(quoted_name(*model.tenant_column));
    values.push_back(add_param(s, scope.tenant ? PgParam::integer(*scope.tenant) : PgParam::null()));
  }
  if (model.created_by) {
    columns.push_back(quoted_name(*model.created_by));
    values.push_back(add_param(s, scope.user ? PgParam::integer(*scope.user) : PgParam::null()));
  }
  // In PostgreSQL now() is the start of the transaction, so a new row gets the same time in both
  // columns.
  for (const auto* column : {&model.created, &model.updated}) {
    if (!*column) continue;
    columns.push_back(quoted_name(**column));
    values.push_back("now()");
  }
  const std::string table = quoted_name(model.table);
  const std::string key = quoted_name(model.key);
  // PostgreSQL doesn't accept an empty column list, so a row with nothing to set takes this form.
  if (columns.empty()) {
    s.sql = "INSERT INTO " + table + " DEFAULT VALUES RETURNING " + key;
    return s;
  }
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
  };
  s.sql = "INSERT INTO " + table + " (" + join(columns) + ") VALUES (" + join(values) + ") RETURNING " + key;
  return s;
}

SqlStatement delete_statement(const ModelDef& model, const Json& id, const ModelScope& scope) {
  SqlStatement s;
  // A soft delete binds the marker value first and the id second; a real one binds the id first.
  // Both then share the WHERE and the restrictions below.
  if (model.soft_delete) {
    s.sql = "UPDATE " + quoted_name(model.table) + " SET " + quoted_name(model.soft_delete->column) + " = " +
            add_param(s, PgParam::text(model.soft_delete->value));
    if (model.updated) s.sql += ", " + quoted_name(*model.updated) + " = now()";
  } else {
    s.sql = "DELETE FROM " + quoted_name(model.table);
  }
  s.sql += " WHERE " + quoted_name(model.key) + " = ";
  s.sql += add_param(s, json_to_param(id));
  append_restrictions(model, scope, s);
  return s;
}

// Only a successful check is stored, so after a failure the next command asks the database again.
// Once stored, the list is used without another look at the table, and a later change to its
// columns isn't noticed here.
DataResult<SharedFieldSchemas> model_columns(ModelEntry& entry, PgConnection& connection) {
  if (SharedFieldSchemas cached = entry.columns.get()) return cached;
  const ModelDef& model = *entry.definition;
  auto columns = check_table_columns(connection, model.table, required_columns(model),
                                     no_table_message(model, model.table), missing_prefix(model, model.table));
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Only the check matters for the owner table: its columns appear in the restriction clause and
  // never in a record, so the list is dropped.
  if (model.owner) {
    const OwnerRule& owner = *model.owner;
    auto owner_columns =
        check_table_columns(connection, owner.table, {owner.user_column, owner.value_column},
                            no_table_message(model, owner.table), missing_prefix(model, owner.table));
    if (!owner_columns) return std::unexpected(std::move(owner_columns.error()));
  }
  auto list = std::make_shared<const FieldSchemas>(field_schemas(*columns, field_names(model)));
  entry.columns.store(list);
  return list;
}

Json record_set(const ModelDef& model, const FieldSchemas& schemas, Json rows) {
  Json schema = Json::array();
  for (std::size_t i = 0; i < model.fields.size(); ++i) {
    const ModelField& field = model.fields[i];
    // A read-only model marks each field read-only, matching command_save, which refuses such a
    // model.
    schema.push_back(schema_entry(field.name, i, field.bind, field.ro || model.read_only, schemas[i]));
  }
  // Calls the two-argument overload, not this function again.
  return record_set(std::move(schema), std::move(rows));
}

Json command_answer(std::string_view command, Json id, std::optional<Json> records) {
  // Success is fixed at true because failures leave as a DataError and never reach this point.
  // Save and delete pass no records, so their answers have no recordSet member.
  Json answer{{"command", command}, {"id", std::move(id)}, {"message", ""}, {"success", true}};
  if (records) answer["recordSet"] = std::move(*records);
  return answer;
}

}  // namespace qv
