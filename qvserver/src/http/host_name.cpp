/*
 * Reduces a Host header to the key hosts are looked up by, cutting white space, brackets or port
 * first and leaving dots and case to server_name_key: "Example.org.:443" gives "example.org".
 */
#include "qvserver/src/http/host_name.hpp"

#include <algorithm>

namespace qv {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string host_name_from_header(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  std::string_view name = value;
  if (value.starts_with('[')) {
    name = value.substr(1);
    if (const auto close = name.find(']'); close != std::string_view::npos) name = name.substr(0, close);
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    const std::string_view after = value.substr(colon + 1);
    // The rest is taken from the first colon, so a second colon, as in "::1", fails the test; an
    // empty rest passes, since all_of is true of an empty range.
    if (std::all_of(after.begin(), after.end(), is_digit)) name = value.substr(0, colon);
  }
  return server_name_key(name);
}

std::string server_name_key(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv
