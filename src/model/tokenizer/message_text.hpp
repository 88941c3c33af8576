// Error messages of the tokenizer: "{}" in a pattern replaced by each argument in turn.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace qv {

namespace message_detail {
inline std::string piece(std::string_view s) { return std::string(s); }
inline std::string piece(const std::string& s) { return s; }
inline std::string piece(const char* s) { return s; }
template <std::integral I>
std::string piece(I n) {
  return std::to_string(n);
}
}  // namespace message_detail

template <class... Args>
std::string message(std::string_view pattern, const Args&... args) {
  std::string out;
  const std::string pieces[] = {message_detail::piece(args)..., std::string()};
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
      out += pieces[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace qv
