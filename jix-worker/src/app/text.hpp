// The shared Unicode text operations under the names the handlers use.
#pragma once

#include <string>
#include <string_view>

#include "qv-worker/src/lib/unicode_text.hpp"

namespace jix {

// `name` in double quotes, as the argument messages name a member; what follows is appended
// (a text put in front of a temporary string would be inserted, which gcc 12 warns of).
inline std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

using qv::first_scalars;
using qv::lower_text;
using qv::scalar_count;
using qv::trim_white;
using qv::white_separated_words;

}  // namespace jix
