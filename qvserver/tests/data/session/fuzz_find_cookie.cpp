// find_cookie on any cookie headers: the input is the name on its first line, then one cookie
// header value a line. It never crashes, and whatever it finds is a well-formed token that one
// of the headers holds right after the name and "=".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvserver/src/data/session/sessions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto cut = rest.find('\n');
  const std::string name(rest.substr(0, cut));
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  qv::Request request;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    request.headers.emplace_back("cookie", std::string(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  request.headers.emplace_back("x-other", name + "=" + std::string(43, 'Q'));
  const auto found = qv::find_cookie(request, name);
  if (!found) return 0;
  if (found->size() != qv::kSessionTokenChars) std::abort();
  for (char c : *found) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) std::abort();
  }
  bool held = false;
  const std::string piece = name + "=" + *found;
  for (const auto& [header, value] : request.headers) {
    if (header == "cookie" && value.find(piece) != std::string::npos) held = true;
  }
  if (!held) std::abort();
  return 0;
}
