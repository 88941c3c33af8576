// Joining texts with a separator, the one form the server's messages use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The texts in their order with `separator` before each but the first non-empty one.
inline std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

}  // namespace qv
