// JSON text of the model answers: one number writer for both forms (the answers widen a float
// to a double, the trace writes the float itself), and a compact writer of generic values whose
// numbers go through it.
#pragma once

#include <string>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// The shortest decimal text that reads back to `value`: exponents without "+" or leading zeros
// (1e-8), ".0" after a text of digits alone (2.0), null when not finite.
void append_json_number(std::string& out, double value);
void append_json_number(std::string& out, float value);

// Compact JSON of `value`: object keys in ascending byte order, strings through
// append_json_string, floating numbers through append_json_number.
std::string answer_json_text(const Json& value);

}  // namespace qv
