// Any text: the reader never crashes, and a type it accepts keeps every rule that the
// statement runner and the discovery answer rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qvserver/src/data/orb/object_type.hpp"
#include "qvserver/src/data/statement_params.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto type = qv::parse_object_type(text);
  if (!type) {
    require(!type.error().empty());
    return 0;
  }
  require(qv::is_definition_name(type->name));
  for (const auto& field : type->state) {
    require(qv::is_plain_name(field.name) && field.name != "methods");
    require(qv::Json::accept(field.default_json));
  }
  require(!type->methods.empty());
  for (const auto& method : type->methods) {
    require(qv::is_plain_name(method.name) && method.name != "discovery");
    if (const auto* statements = std::get_if<qv::MethodStatements>(&method.body)) {
      require(!statements->empty());
      for (const auto& statement : *statements) {
        require(!qv::check_statement_text(statement.sql).has_value());
      }
    }
  }
  return 0;
}
