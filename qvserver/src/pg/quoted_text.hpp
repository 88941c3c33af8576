// A text shown inside a message as a quoted string: between double quotes, with quote,
// backslash and control characters written as backslash sequences.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// "\"a\\\"b\"" for a"b; tab, CR, LF and NUL as \t \r \n \0, other control characters as
// \u{hex}. Other bytes are kept as they are.
std::string quote_text(std::string_view text);

}  // namespace qv
