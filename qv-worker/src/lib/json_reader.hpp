// Reading JSON text fast. nlohmann's parser reads a text one byte at a time through its
// lexer and copies every string twice; a frame of a few megabytes of base64 then costs tens of
// milliseconds. This reader takes well-formed text only and builds the very value nlohmann's
// parser builds for it, copying plain runs of a string whole. Whatever it doesn't take is left
// to nlohmann's parser, which gives the verdict and, for a fault, its kind and place.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// The value of `text`, exactly as nlohmann's strict parser gives it (numbers of the same kind
// and value, the last of two members with one name), when the text is one JSON value with
// white space around it, nested at most `max_depth` levels. None for anything else: malformed
// text, a raw NUL byte, invalid UTF-8, deeper nesting, and the few texts the library takes that
// this reader leaves to it (a byte-order mark, a fraction too small for a double).
std::optional<Json> read_json_fast(std::string_view text, std::size_t max_depth);

}  // namespace qv
