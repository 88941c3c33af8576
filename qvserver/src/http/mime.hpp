// The one table of content types, by file extension.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

// The content type for the file named by `path`, by the text after the last dot of its file
// name (ASCII case ignored); none for an extension outside the table, or no extension.
std::optional<std::string_view> mime_type_for(std::string_view path);

}  // namespace qv
