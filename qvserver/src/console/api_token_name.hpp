// The name rule of the tokens of the port for programs, shared by the command line and the
// console's token calls.
#pragma once

#include <string_view>

namespace qv {

// Trimmed of white space at both ends: 1 to 60 characters, none of them a control character
// (U+0000 to U+001F, U+007F to U+009F).
bool is_api_token_name(std::string_view name);

}  // namespace qv
