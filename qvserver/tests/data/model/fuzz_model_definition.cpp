// Any text: the reader never crashes, and a model it accepts names only plain tables and
// columns, the names that reach SQL between double quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/data/model/model_definition.hpp"

namespace {

// Aborting works in builds where `assert` is compiled out, and the fuzzer reports it as a crash
// with the input that caused it.
void require(bool condition) {
  if (!condition) std::abort();
}

// A missing name passes, but one that is present must be plain, so an empty string fails here.
void require_plain(const std::optional<std::string>& name) {
  if (name) require(qv::is_plain_name(*name));
}

}  // namespace

// A refusal must carry a reason. For an accepted model, the model's own name follows the looser
// definition rule, while its table and column names must be plain.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto model = qv::parse_model_definition(text);
  if (!model) {
    require(!model.error().empty());
    return 0;
  }
  require(qv::is_definition_name(model->model));
  require(qv::is_plain_name(model->table) && qv::is_plain_name(model->key));
  require_plain(model->tenant_column);
  require_plain(model->created_by);
  require_plain(model->created);
  require_plain(model->updated);
  if (model->soft_delete) require(qv::is_plain_name(model->soft_delete->column));
  if (model->owner) {
    require(qv::is_plain_name(model->owner->column) && qv::is_plain_name(model->owner->table) &&
            qv::is_plain_name(model->owner->user_column) &&
            qv::is_plain_name(model->owner->value_column));
  }
  require(!model->fields.empty());
  for (const auto& field : model->fields) {
    require(qv::is_plain_name(field.name));
    // The default is kept as JSON text, so it has to parse by itself; `accept` checks that without
    // throwing.
    if (field.default_json) require(qv::Json::accept(*field.default_json));
  }
  return 0;
}
