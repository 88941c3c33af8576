// Writing JSON text. nlohmann's default object keeps members in byte order of their names,
// which is the order the system writes; invalid UTF-8 in a string is replaced, never thrown.
#pragma once

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using Json = nlohmann::json;

// A JSON integer that fits a signed 64-bit integer (negative ones too). A fraction (5.0, 1e2),
// a number beyond the range (9223372036854775808 arrives as an unsigned integer), a text or any
// other value gives none.
std::optional<std::int64_t> whole_number(const Json& value);

// Compact JSON text (no spaces), members in byte order, invalid UTF-8 replaced by U+FFFD.
std::string json_dump(const Json& value);
// Appends json_dump(value) to `out`.
void append_json(std::string& out, const Json& value);
// The size of json_dump(value), exact when every string is plain and every number a whole one
// of at most 20 characters: room to reserve before a large text is appended, so that it is
// written into one buffer.
std::size_t json_size_hint(const Json& value);
// Indented JSON text (`indent` spaces a level), with the same rules.
std::string json_dump_pretty(const Json& value, int indent = 2);

// Appends `text` as a JSON string (quotes included) to `out`, with the writer's escapes
// and invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);

// The offset of the first "[" or "{" that opens a level deeper than `limit`, brackets inside
// strings not counted, or the text's size when none does. Meant for text that a parser has
// already found valid up to that point.
std::size_t json_depth_offset(std::string_view text, std::size_t limit);

}  // namespace qv
