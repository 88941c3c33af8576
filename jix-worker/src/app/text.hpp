// The shared Unicode text operations under the names the handlers use.
#pragma once

#include "qv-worker/src/lib/unicode_text.hpp"

namespace jix {

using qv::first_scalars;
using qv::lower_text;
using qv::scalar_count;
using qv::trim_white;
using qv::white_separated_words;

}  // namespace jix
