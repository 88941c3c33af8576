// The schema scripts of the worker database: script N brings a database from version N-1 to N.
#pragma once

#include <string_view>

namespace jix {

inline constexpr int kSchemaScripts = 16;

// The text of script n (1..16); empty for any other n.
std::string_view schema_script(int n);

}  // namespace jix
