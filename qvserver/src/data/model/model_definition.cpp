/*
 * Turns the text of a model's JSON definition into a ModelDef, or into the list of problems that
 * keep it from loading. parse_model_definition gets the root object from read_definition_object
 * and hands the nested parts to readers of their own, which fill one ModelDef and append to one
 * problem list. A wrong part doesn't stop the run, so problems from several parts are reported
 * together. The cross-check of writable fields comes last, because it compares them with the key,
 * tenant, audit and owner columns read before it. A model is returned only when the list is still
 * empty.
 */
#include "qvserver/src/data/model/model_definition.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::string_view plain_name_message =
    "a plain column or table name: letters, digits and _, starting with a letter or _";
constexpr std::string_view model_name_message = "the model's name, e.g. \"Plinthor.PanelModel\"";
constexpr std::string_view audit_message =
    "an object: { \"created_by\", \"created\", \"updated\" }";
constexpr std::string_view soft_delete_message = "{ \"column\": \"status\", \"value\": \"Deleted\" }";
constexpr std::string_view read_only_message = "true or false";
constexpr std::string_view roles_message = "a list of role names, e.g. [\"admin\"]";
constexpr std::string_view fields_message = "a list of the model's columns";
constexpr std::string_view owner_message =
    "{ \"column\", \"table\", \"user_column\", \"value_column\", \"except_roles\": [roles that "
    "reach every row] }";
constexpr std::string_view field_message = "a column name, or { \"name\", \"ro\", \"bind\", \"default\" }";
constexpr std::string_view field_name_message = "a plain column name";
constexpr std::string_view listed_twice = "listed twice";
constexpr std::string_view server_set_message =
    "the key, tenant and audit columns are set by the server; list them with \"ro\": true, or "
    "not at all";
constexpr std::string_view owner_column_message =
    "the owner column can't be written through the model; list it with \"ro\": true, or not at "
    "all";
constexpr std::string_view unknown_key = "unknown key";

constexpr std::array<std::string_view, 10> top_level_keys = {
    "audit", "fields", "key", "model", "owner", "read_only", "roles", "soft_delete", "table",
    "tenant_column"};
// Keys allowed inside the nested objects. A new one needs its entry here as well as the code that
// reads it, or a file that uses it is refused with unknown_key.
constexpr std::array<std::string_view, 3> audit_keys = {"created", "created_by", "updated"};
constexpr std::array<std::string_view, 4> field_keys = {"bind", "default", "name", "ro"};
constexpr std::array<std::string_view, 5> owner_keys = {"column", "except_roles", "table",
                                                        "user_column", "value_column"};

// Gives a pointer into `object`, valid only while that object lives unchanged. A key that holds a
// JSON null still gives a pointer, so callers can tell null from absent.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Takes a null pointer too, so the result of member() can be passed straight in and an absent key
// counts as not plain.
bool is_plain_text(const Json* value) {
  return value != nullptr && value->is_string() &&
         is_plain_name(value->get_ref<const std::string&>());
}

// An optional plain name at `path`: absent gives none; present and wrong adds the problem.
std::optional<std::string> optional_plain(const Json& object, std::string_view key,
                                          std::string_view path, DefinitionProblems& problems) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  // A JSON null counts as present and wrong here; to have no such column, the key is left out.
  if (!is_plain_text(value)) {
    add_definition_problem(problems, path, plain_name_message);
    return std::nullopt;
  }
  return value->get<std::string>();
}

void read_audit(const Json& audit, ModelDef& model, DefinitionProblems& problems) {
  if (!audit.is_object()) {
    add_definition_problem(problems, "audit", audit_message);
    return;
  }
  // Unknown keys don't end the reading, so a misspelt key and a bad column name in the same object
  // are both reported.
  for (const auto& [key, ignored] : audit.items()) {
    if (!one_of(audit_keys, key)) add_definition_problem(problems, join_key("audit", key), unknown_key);
  }
  model.created_by = optional_plain(audit, "created_by", "audit.created_by", problems);
  model.created = optional_plain(audit, "created", "audit.created", problems);
  model.updated = optional_plain(audit, "updated", "audit.updated", problems);
}

void read_soft_delete(const Json& rule, ModelDef& model, DefinitionProblems& problems) {
  if (!rule.is_object()) {
    add_definition_problem(problems, "soft_delete", soft_delete_message);
    return;
  }
  const Json* column = member(rule, "column");
  const Json* value = member(rule, "value");
  bool column_ok = is_plain_text(column);
  // A string that isn't a plain name gets two problems, this one and the general one below; a
  // missing or non-string column gets only the general one.
  if (column != nullptr && column->is_string() && !column_ok) {
    add_definition_problem(problems, "soft_delete.column", plain_name_message);
  }
  if (!column_ok || value == nullptr || !value->is_string()) {
    add_definition_problem(problems, "soft_delete", soft_delete_message);
    return;
  }
  // The value may be any string: unlike the column, it isn't held to the plain-name rule.
  model.soft_delete = SoftDeleteRule{column->get<std::string>(), value->get<std::string>()};
}

void read_fields(const Json& fields, ModelDef& model, DefinitionProblems& problems) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Json& element = fields[i];
    // Paths use the position in the file, not in model.fields, which falls behind once an element
    // is dropped: after a bad fields[0], the second element is still reported as fields[1] though
    // it is stored first.
    const std::string path = "fields[" + std::to_string(i) + "]";
    ModelField field;
    // A string that isn't a plain name fails this test and isn't an object either, so it ends in
    // the last branch with field_message.
    if (element.is_string() && is_plain_name(element.get_ref<const std::string&>())) {
      field.name = element.get<std::string>();
    } else if (element.is_object()) {
      // Only the first unknown key is reported, and the element is dropped.
      std::optional<std::string> unknown;
      for (const auto& [key, ignored] : element.items()) {
        if (!one_of(field_keys, key)) {
          unknown = key;
          break;
        }
      }
      // The break above leaves only the loop over keys, so the key found is carried out here to
      // skip the whole element.
      if (unknown) {
        add_definition_problem(problems, join_key(path, *unknown), unknown_key);
        continue;
      }
      const Json* name = member(element, "name");
      if (!is_plain_text(name)) {
        add_definition_problem(problems, join_key(path, "name"), field_name_message);
        continue;
      }
      field.name = name->get<std::string>();
      // A `ro` or `bind` that isn't a boolean adds no problem and leaves the ModelField default,
      // false for `ro` and true for `bind`.
      if (const Json* ro = member(element, "ro"); ro != nullptr && ro->is_boolean()) {
        field.ro = ro->get<bool>();
      }
      if (const Json* bind = member(element, "bind"); bind != nullptr && bind->is_boolean()) {
        field.bind = bind->get<bool>();
      }
      // An explicit null is stored as text too, so default_json stays unset only when the key is
      // absent.
      if (const Json* value = member(element, "default")) field.default_json = json_dump(*value);
    } else {
      add_definition_problem(problems, path, field_message);
      continue;
    }
    // Names are compared exactly and the first element wins: for ["title", {"name": "title", "ro":
    // true}] the writable title stays and fields[1] is reported. Elements dropped above were never
    // stored, so they can't make a later one a duplicate.
    const bool seen = std::any_of(model.fields.begin(), model.fields.end(),
                                  [&](const ModelField& earlier) { return earlier.name == field.name; });
    if (seen) {
      add_definition_problem(problems, path, listed_twice);
      continue;
    }
    model.fields.push_back(std::move(field));
  }
}

void read_owner(const Json& owner, ModelDef& model, DefinitionProblems& problems) {
  if (!owner.is_object()) {
    add_definition_problem(problems, "owner", owner_message);
    return;
  }
  for (const auto& [key, ignored] : owner.items()) {
    if (!one_of(owner_keys, key)) add_definition_problem(problems, join_key("owner", key), unknown_key);
  }
  OwnerRule rule;
  bool complete = true;
  // The targets point into `rule`, so it must stay in place until the loop has filled it; it is
  // moved into the model only at the end.
  const std::array<std::pair<std::string_view, std::string*>, 4> names = {{
      {"column", &rule.column},
      {"table", &rule.table},
      {"user_column", &rule.user_column},
      {"value_column", &rule.value_column},
  }};
  for (const auto& [key, target] : names) {
    const Json* value = member(owner, key);
    if (is_plain_text(value)) {
      *target = value->get<std::string>();
      continue;
    }
    complete = false;
    // A name that is missing or not a string is covered by the single owner problem after the
    // loop; a string of the wrong form is also reported under its own key.
    if (value != nullptr && value->is_string()) {
      add_definition_problem(problems, join_key("owner", key), plain_name_message);
    }
  }
  // A wrong list adds its problem but leaves `complete` alone, so the rule is still stored and its
  // column is still checked against the writable fields.
  if (const Json* except = member(owner, "except_roles")) {
    if (is_list_of(*except, is_role_name)) {
      rule.except_roles = string_list(*except);
    } else {
      add_definition_problem(problems, "owner.except_roles", "a list of role names");
    }
  }
  if (!complete) {
    add_definition_problem(problems, "owner", owner_message);
    return;
  }
  model.owner = std::move(rule);
}

}  // namespace

DefinitionResult<ModelDef> parse_model_definition(std::string_view text) {
  DefinitionProblems problems;
  const auto document = read_definition_object(text, "a model is a JSON object", top_level_keys, problems);
  // Without a root object no section can be read, so this is the one early return; from here on
  // problems only add up.
  if (!document) return std::unexpected(std::move(problems));
  const Json& root = *document;

  ModelDef model;
  const Json* name = member(root, "model");
  if (name != nullptr && name->is_string() &&
      is_definition_name(name->get_ref<const std::string&>())) {
    model.model = name->get<std::string>();
  } else {
    add_definition_problem(problems, "model", model_name_message);
  }

  if (const Json* table = member(root, "table"); table == nullptr) {
    add_definition_problem(problems, "table", "required");
  } else if (is_plain_text(table)) {
    model.table = table->get<std::string>();
  } else {
    add_definition_problem(problems, "table", plain_name_message);
  }

  // The key compared by the cross-checks: the default "id" when absent, none when wrong.
  std::optional<std::string> key = "id";
  if (member(root, "key") != nullptr) {
    // A wrong key gives none, which equals no field name, so a field called id isn't blamed for a
    // key that couldn't be read.
    key = optional_plain(root, "key", "key", problems);
    if (key) model.key = *key;
  }
  model.tenant_column = optional_plain(root, "tenant_column", "tenant_column", problems);

  if (const Json* audit = member(root, "audit")) read_audit(*audit, model, problems);
  if (const Json* rule = member(root, "soft_delete")) read_soft_delete(*rule, model, problems);

  if (const Json* read_only = member(root, "read_only")) {
    if (read_only->is_boolean()) {
      model.read_only = read_only->get<bool>();
    } else {
      add_definition_problem(problems, "read_only", read_only_message);
    }
  }

  if (const Json* roles = member(root, "roles")) {
    if (is_list_of(*roles, is_role_name)) {
      model.roles = string_list(*roles);
    } else {
      add_definition_problem(problems, "roles", roles_message);
    }
  }

  const Json* fields = member(root, "fields");
  // An empty list is refused like a missing one. A list whose elements are all dropped also leaves
  // model.fields empty, but each drop has added a problem, so that model isn't returned either.
  if (fields == nullptr || !fields->is_array() || fields->empty()) {
    add_definition_problem(problems, "fields", fields_message);
  } else {
    read_fields(*fields, model, problems);
  }

  if (const Json* owner = member(root, "owner")) read_owner(*owner, model, problems);

  for (const auto& field : model.fields) {
    if (field.ro) continue;
    // A string equals an optional only when the optional holds the same text, so an absent tenant
    // or audit column matches nothing. With no "key" in the file and fields ["id", "title"], `id`
    // equals the default key and is refused; {"name": "id", "ro": true} passes.
    const bool server_set = field.name == key || field.name == model.tenant_column ||
                            field.name == model.created_by || field.name == model.created ||
                            field.name == model.updated;
    // The path holds the field's name because ModelField doesn't keep its position in the file.
    if (server_set) add_definition_problem(problems, join_key("fields", field.name), server_set_message);
    // Tested apart from server_set, so a column that is both the tenant and the owner column gets
    // both problems. An incomplete owner rule was never stored and is skipped here.
    if (model.owner && field.name == model.owner->column) {
      add_definition_problem(problems, join_key("fields", field.name), owner_column_message);
    }
  }

  // The single gate for all sections: `model` may be partly filled up to this point and must not
  // leave the function while a problem is listed.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return model;
}

}  // namespace qv
