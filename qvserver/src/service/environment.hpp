// Reading the environment at start-up, and the comma lists of the modes and commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qv {

// The variable's value; an error when it is not set or its value is not valid UTF-8.
Result<std::string> env_var(const char* name);

// Whether the variable is set at all, whatever its value.
bool env_present(const char* name);

// The variable's value, or `fallback` when it is not set or not valid UTF-8.
std::string env_or(const char* name, std::string_view fallback);

// The comma-separated items of `text`, each trimmed of white space at both ends, empty items
// dropped, in order.
std::vector<std::string> split_list(std::string_view text);


}  // namespace qv
