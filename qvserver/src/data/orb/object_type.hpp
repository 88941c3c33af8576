// Object types: server-side classes of a site, with state fields and methods made of SQL
// statements, read from their JSON definition files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qvserver/src/data/definition.hpp"
#include "qvserver/src/data/statement_def.hpp"

namespace qv {

// One state field: its name and its default value as compact JSON text.
struct StateField {
  std::string name;
  std::string default_json;

  friend bool operator==(const StateField&, const StateField&) = default;
};

// A method that belongs to a named adapter (refused when called).
struct AdapterMethod {
  std::string adapter;

  friend bool operator==(const AdapterMethod&, const AdapterMethod&) = default;
};

// The statements of a method, run in order in one transaction; never empty.
using MethodStatements = std::vector<StatementDef>;

struct MethodDef {
  std::string name;
  std::variant<MethodStatements, AdapterMethod> body;
  // One of these the caller must hold; empty means no check.
  std::vector<std::string> roles;
  // The state field whose value the call returns.
  std::optional<std::string> return_field;

  friend bool operator==(const MethodDef&, const MethodDef&) = default;
};

struct ObjectTypeDef {
  // The type's name, used in messages (the catalog key is the resource key).
  std::string name;
  std::vector<std::string> roles;
  // In byte order of their names.
  std::vector<StateField> state;
  // In byte order of their names.
  std::vector<MethodDef> methods;

  friend bool operator==(const ObjectTypeDef&, const ObjectTypeDef&) = default;
};

// Checks a whole object type file and gives the type, or every problem found.
DefinitionResult<ObjectTypeDef> parse_object_type(std::string_view text);

// Reads one statement object (an element of `transaction`, or the method object itself in the
// `sql` form) at `path`; `into` is checked against `state`. Gives nothing after adding its
// problem.
std::optional<StatementDef> read_statement_object(const Json& value, std::string_view path,
                                                  const std::vector<StateField>& state,
                                                  DefinitionProblems& problems);

// The names of a `hash` value: each a plain name whose ":name" occurs in `sql`. Gives nothing
// when any element breaks that rule or the value is not a list.
std::optional<std::vector<std::string>> read_password_parameters(const Json& hash,
                                                                 std::string_view sql);

}  // namespace qv
