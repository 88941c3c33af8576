// Small text rules shared by the settings checks.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// A to Z become a to z; every other byte is kept.
std::string ascii_lower(std::string_view text);

// Whether the UTF-8 text holds a control character: below U+0020 (the tab allowed when
// `allow_tab`), or U+007F to U+009F.
bool has_control_char(std::string_view text, bool allow_tab = false);

// Unicode white space removed at both ends; whether the text holds any.
std::string_view trim_unicode_space(std::string_view text);
bool has_unicode_space(std::string_view text);

// A resource key: 1 to 128 ASCII letters, digits, "_", "-" and ".", not starting with ".".
bool is_resource_key(std::string_view key);

}  // namespace qv
