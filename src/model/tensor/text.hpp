// Message texts: "{}" placeholders filled in order with strings, numbers or shapes.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::tensor {

namespace detail {
inline void append(std::string& out, std::string_view s) { out += s; }
// Without this overload a C string would convert equally well to the string_view and std::string
// versions, and the call would be ambiguous.
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, const std::string& s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
// Leaves char to its own overload so it is added as a letter, while a std::uint8_t of 65 prints as
// "65".
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T v) {
  out += std::to_string(v);
}
inline void append(std::string& out, double v) {
  std::string s = std::to_string(v);
  out += s;
}
}  // namespace detail

template <class... A>
std::string fmt(std::string_view pattern, const A&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(A));
  std::size_t pos = 0;
  auto one = [&](const auto& arg) {
    const std::size_t at = pattern.find("{}", pos);
    // Surplus arguments are dropped; surplus placeholders stay in the text.
    if (at == std::string_view::npos) return;
    out += pattern.substr(pos, at - pos);
    detail::append(out, arg);
    // The search runs over the pattern alone, so a "{}" inside an argument is not filled.
    pos = at + 2;
  };
  (one(args), ...);
  out += pattern.substr(pos);
  return out;
}

}  // namespace qv::tensor
