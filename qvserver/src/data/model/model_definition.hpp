// Model definitions: one table of a site's database as a record type that pages create,
// open, change and delete, read from its JSON definition file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/data/definition.hpp"

namespace qv {

struct ModelField {
  std::string name;
  bool ro = false;
  bool bind = true;
  // The compact JSON text of the file's `default` ("null" for a null default).
  std::optional<std::string> default_json;

  friend bool operator==(const ModelField&, const ModelField&) = default;
};

// Deleting sets `column` to `value` instead of removing the row.
struct SoftDeleteRule {
  std::string column;
  std::string value;

  friend bool operator==(const SoftDeleteRule&, const SoftDeleteRule&) = default;
};

// The rows a caller reaches: those whose `column` is among the `value_column` values of the
// rows of `table` whose `user_column` holds the caller's id; `except_roles` reach every row.
struct OwnerRule {
  std::string column;
  std::string table;
  std::string user_column;
  std::string value_column;
  std::vector<std::string> except_roles;

  friend bool operator==(const OwnerRule&, const OwnerRule&) = default;
};

struct ModelDef {
  std::string model;
  std::string table;
  std::string key = "id";
  std::optional<std::string> tenant_column;
  std::optional<std::string> created_by;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::optional<SoftDeleteRule> soft_delete;
  bool read_only = false;
  std::vector<std::string> roles;
  // At least one, in the file's order, names unique.
  std::vector<ModelField> fields;
  std::optional<OwnerRule> owner;

  friend bool operator==(const ModelDef&, const ModelDef&) = default;
};

// Checks a whole model file and gives the model, or every problem found.
DefinitionResult<ModelDef> parse_model_definition(std::string_view text);

}  // namespace qv
