// Readers the handlers share for their arguments and stored values: whole numbers (ids and
// whole-number members), lists of them, and line endings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

using qv::whole_number;

// The member `key` of an object as a whole number; none when absent or not one.
std::optional<std::int64_t> whole_number_member(const qv::Json& object, std::string_view key);

// The elements of a JSON array that are whole numbers, in order, repeats kept; everything else
// (and anything but an array) is skipped.
std::vector<std::int64_t> integer_list(const qv::Json& value);

// The text with every carriage return that precedes a line feed removed, so that it holds no
// "\r\n" (a run of them before a line feed goes whole, and a second pass changes nothing); a
// carriage return anywhere else stays.
std::string unix_line_endings(std::string_view text);

// The member `key` of an object, or JSON null when it is absent or the value isn't an object.
const qv::Json& member_or_null(const qv::Json& object, std::string_view key);

}  // namespace jix
