// Unicode White_Space trimming of UTF-8 text, as the prompt checks and the continuation use it.
#pragma once

#include <string_view>

namespace qv {

// `text` without the White_Space characters at both ends; ill-formed bytes count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv
