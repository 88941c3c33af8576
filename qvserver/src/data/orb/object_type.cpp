/*
 * Turns the JSON text of an object type into an ObjectTypeDef, or into the list of problems found
 * in it. parse_object_type reads the name and roles, then the state, then the methods; the state
 * must come first because the `into` and `return` of a method are checked against its fields.
 * read_method handles one method and passes its statements to read_statement_object. These readers
 * add a problem to the shared list and mostly give nothing back, while the parse goes on, so that
 * one run can report faults in several methods. A single problem is enough to withhold the whole
 * type.
 */
#include "qvserver/src/data/orb/object_type.hpp"

#include <algorithm>
#include <array>

#include "qvserver/src/data/statement_params.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

constexpr std::string_view type_name_message = "the type's name, e.g. \"Plinthor.Waivers\"";
constexpr std::string_view role_list_message = "a list of role names";
constexpr std::string_view state_message = "an object: field \u2192 default value";
constexpr std::string_view state_name_message = "a plain name, not success, rtn, tenant or user";
// The discovery answer holds the state fields and the list of methods in one object, so a
// field of that name would take the list's place.
constexpr std::string_view state_methods_message =
    "a plain name other than methods (the discovery answer lists the methods under it)";
constexpr std::string_view methods_message = "an object of methods";
constexpr std::string_view method_name_message = "a plain method name (discovery is built in)";
constexpr std::string_view method_object_message =
    "an object with \"sql\", \"transaction\" or \"adapter\"";
constexpr std::string_view adapter_message = "the adapter's name";
constexpr std::string_view transaction_message = "a list of statements";
constexpr std::string_view statement_object_message = "a statement object";
constexpr std::string_view statement_sql_message = "a statement: { \"sql\": \"\u2026\" }";
constexpr std::string_view row_count_message = "a row count";
constexpr std::string_view state_field_message = "a state field";
constexpr std::string_view hash_message =
    "a list of the statement's :parameters that are passwords";
constexpr std::string_view unknown_key = "unknown key";

constexpr std::array<std::string_view, 4> top_level_keys = {"methods", "object", "roles",
                                                            "state"};
// The name methods is refused as well, but parse_object_type tests it apart from these so that it
// gets its own message.
constexpr std::array<std::string_view, 4> reserved_state_names = {"rtn", "success", "tenant",
                                                                  "user"};
// The keys of all three method forms together. The statement keys expect, hash and into are among
// them because in the sql form the method object is itself the statement.
constexpr std::array<std::string_view, 10> method_keys = {
    "adapter", "expect", "hash", "into", "module", "return", "roles", "sql", "transaction", "type"};

// Empty text counts as blank too: the search finds no character outside the set and gives npos.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool has_state_field(const std::vector<StateField>& state, std::string_view name) {
  return std::any_of(state.begin(), state.end(),
                     [name](const StateField& field) { return field.name == name; });
}

// The pointer leads into `object` and is good only while that value lives unchanged. A key present
// with the value null gives a pointer, not nullptr, so "expect": null is refused as a wrong type
// instead of being taken as absent.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Gives nothing after the first problem of a method, except that a transaction reports each faulty
// statement and a bad role list still lets the method through. The latter does no harm to the
// result, as parse_object_type gives no type once a problem is in the list.
std::optional<MethodDef> read_method(std::string_view name, const Json& value,
                                     const std::vector<StateField>& state,
                                     DefinitionProblems& problems) {
  const std::string path = join_key("methods", name);
  if (!is_plain_name(name) || name == "discovery") {
    add_definition_problem(problems, path, method_name_message);
    return std::nullopt;
  }
  if (!value.is_object()) {
    add_definition_problem(problems, path, method_object_message);
    return std::nullopt;
  }
  for (const auto& [key, ignored] : value.items()) {
    if (!one_of(method_keys, key)) {
      add_definition_problem(problems, join_key(path, key), unknown_key);
      return std::nullopt;
    }
  }

  MethodDef method;
  method.name = std::string(name);
  // The form is chosen in the order adapter, transaction, sql. A method with both "adapter" and
  // "sql" becomes an AdapterMethod and its sql isn't read.
  if (const Json* adapter = member(value, "adapter")) {
    if (!adapter->is_string()) {
      add_definition_problem(problems, join_key(path, "adapter"), adapter_message);
      return std::nullopt;
    }
    method.body = AdapterMethod{adapter->get<std::string>()};
  } else if (const Json* transaction = member(value, "transaction")) {
    if (!transaction->is_array() || transaction->empty()) {
      add_definition_problem(problems, join_key(path, "transaction"), transaction_message);
      return std::nullopt;
    }
    MethodStatements statements;
    // The loop runs on after a faulty statement, so if elements 0 and 2 are wrong, both
    // transaction[0] and transaction[2] are reported. The method is given up only afterwards.
    bool failed = false;
    for (std::size_t i = 0; i < transaction->size(); ++i) {
      const std::string element_path = path + ".transaction[" + std::to_string(i) + "]";
      auto statement = read_statement_object((*transaction)[i], element_path, state, problems);
      if (statement) {
        statements.push_back(std::move(*statement));
      } else {
        failed = true;
      }
    }
    if (failed) return std::nullopt;
    method.body = std::move(statements);
  } else {
    // In the sql form the method object is read as its own single statement, so problems carry the
    // method's path without an index. A method with none of the three forms ends here as well and
    // is told that it needs a sql text.
    auto statement = read_statement_object(value, path, state, problems);
    if (!statement) return std::nullopt;
    method.body = MethodStatements{std::move(*statement)};
  }

  // The type test must stand before get_ref, which throws on a value that isn't a string. A
  // `return` is accepted for an adapter method too.
  if (const Json* returned = member(value, "return")) {
    if (!returned->is_string() ||
        !has_state_field(state, returned->get_ref<const std::string&>())) {
      add_definition_problem(problems, join_key(path, "return"), state_field_message);
      return std::nullopt;
    }
    method.return_field = returned->get<std::string>();
  }

  if (const Json* roles = member(value, "roles")) {
    if (is_list_of(*roles, is_role_name)) {
      method.roles = string_list(*roles);
    } else {
      add_definition_problem(problems, join_key(path, "roles"), role_list_message);
    }
  }
  return method;
}

}  // namespace

// An empty list is valid and gives an empty result, which differs from the nothing given for a bad
// one. One bad element refuses the whole list, and the caller reports it once for the key `hash`.
std::optional<std::vector<std::string>> read_password_parameters(const Json& hash,
                                                                 std::string_view sql) {
  if (!hash.is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(hash.size());
  for (const auto& element : hash) {
    if (!element.is_string()) return std::nullopt;
    const auto& name = element.get_ref<const std::string&>();
    if (!is_plain_name(name) || sql.find(":" + name) == std::string_view::npos) {
      return std::nullopt;
    }
    names.push_back(name);
  }
  return names;
}

// Stops at the first problem, so a statement adds at most one. Keys it doesn't know are passed
// over, since in the sql form `value` is the whole method object and may also hold "return" or
// "roles".
std::optional<StatementDef> read_statement_object(const Json& value, std::string_view path,
                                                  const std::vector<StateField>& state,
                                                  DefinitionProblems& problems) {
  if (!value.is_object()) {
    add_definition_problem(problems, path, statement_object_message);
    return std::nullopt;
  }
  const Json* sql = member(value, "sql");
  if (sql == nullptr || !sql->is_string() || is_blank(sql->get_ref<const std::string&>())) {
    add_definition_problem(problems, path, statement_sql_message);
    return std::nullopt;
  }
  StatementDef statement;
  statement.sql = sql->get<std::string>();
  // A value here is the text of the problem; an empty optional means the statement can be used.
  if (auto scan_error = check_statement_text(statement.sql)) {
    add_definition_problem(problems, join_key(path, "sql"), *scan_error);
    return std::nullopt;
  }

  if (const Json* expect = member(value, "expect")) {
    // Takes whole numbers from 0 up: 0 and 3 pass, while -1, 1.0 and "1" are refused.
    if (!expect->is_number_unsigned()) {
      add_definition_problem(problems, join_key(path, "expect"), row_count_message);
      return std::nullopt;
    }
    statement.expect = expect->get<std::uint64_t>();
  }
  if (const Json* into = member(value, "into")) {
    if (!into->is_string()) {
      add_definition_problem(problems, join_key(path, "into"), state_field_message);
      return std::nullopt;
    }
    const auto& name = into->get_ref<const std::string&>();
    if (!has_state_field(state, name)) {
      add_definition_problem(problems, join_key(path, "into"),
                             quote_text(name) + " is not a state field");
      return std::nullopt;
    }
    statement.into = name;
  }
  if (const Json* hash = member(value, "hash")) {
    // The names are looked up in the statement's own text, so a parameter of another statement in
    // the same transaction doesn't count.
    auto names = read_password_parameters(*hash, statement.sql);
    if (!names) {
      add_definition_problem(problems, join_key(path, "hash"), hash_message);
      return std::nullopt;
    }
    statement.hash = std::move(*names);
  }
  return statement;
}

DefinitionResult<ObjectTypeDef> parse_object_type(std::string_view text) {
  DefinitionProblems problems;
  const auto document =
      read_definition_object(text, "an object type is a JSON object", top_level_keys, problems);
  // Without a readable root object there is nothing further to check, so this is the one early
  // end.
  if (!document) return std::unexpected(std::move(problems));
  const Json& root = *document;

  ObjectTypeDef type;
  const Json* name = member(root, "object");
  if (name != nullptr && name->is_string() && is_definition_name(name->get_ref<const std::string&>())) {
    type.name = name->get<std::string>();
  } else {
    add_definition_problem(problems, "object", type_name_message);
  }

  if (const Json* roles = member(root, "roles")) {
    if (is_list_of(*roles, is_role_name)) {
      type.roles = string_list(*roles);
    } else {
      add_definition_problem(problems, "roles", role_list_message);
    }
  }

  // The state may be left out. The type then has no fields, and an `into` or `return` in its
  // methods is refused.
  if (const Json* state = member(root, "state")) {
    if (!state->is_object()) {
      add_definition_problem(problems, "state", state_message);
    } else {
      // Nothing is sorted here: fields, and methods below, keep the order in which items() gives
      // them, and the header's promise of byte order rests on that.
      for (const auto& [field, default_value] : state->items()) {
        if (field == "methods") {
          // A refused field isn't added to type.state, so a method that names it in `into` or
          // `return` adds a further problem of its own.
          add_definition_problem(problems, join_key("state", field), state_methods_message);
        } else if (!is_plain_name(field) || one_of(reserved_state_names, field)) {
          add_definition_problem(problems, join_key("state", field), state_name_message);
        } else {
          // The default may be any JSON value, null and nested objects included, as it is kept as
          // text.
          type.state.push_back(StateField{field, json_dump(default_value)});
        }
      }
    }
  }

  const Json* methods = member(root, "methods");
  if (methods == nullptr || !methods->is_object() || methods->empty()) {
    add_definition_problem(problems, "methods", methods_message);
  } else {
    for (const auto& [method_name, value] : methods->items()) {
      // A method that gives nothing has already added its problem, so the loop simply goes on to
      // the next.
      if (auto method = read_method(method_name, value, type.state, problems)) {
        type.methods.push_back(std::move(*method));
      }
    }
  }

  if (!problems.empty()) return std::unexpected(std::move(problems));
  return type;
}

}  // namespace qv
