// Fuzz target for the request-path decoder and checker: no accepted segment may ever hold "/",
// "\", NUL or ":", begin with a dot, end with a dot or blank, or carry a reserved device name;
// the normalised path never holds an empty or dot segment, nor a "\".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qvserver/src/http/site_path.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool reserved(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  for (auto& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" || stem == "conin$" ||
      stem == "conout$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto segments = qv::resolve_site_path(input);
  if (segments) {
    for (const auto& s : *segments) {
      check(!s.empty());
      check(s.find_first_of(std::string_view("/\\\0:", 4)) == std::string::npos);
      check(s.front() != '.');
      check(s.back() != '.' && s.back() != ' ');
      check(!reserved(s));
      for (unsigned char c : s) check(c >= 0x20 && c != 0x7F);
    }
  }
  // A path that resolves always decodes, and one that doesn't decode never resolves.
  const auto decoded = qv::decode_path_segments(input);
  if (!decoded) check(!segments && segments.error() == qv::PathError::BadRequest);
  const auto normal = qv::normalised_request_path(input);
  check(normal.has_value() == decoded.has_value());
  if (normal) {
    check(normal->starts_with('/'));
    check(normal->find("//") == std::string::npos);
    check(normal->find('\\') == std::string::npos);
    std::string_view rest(*normal);
    std::size_t start = 1;
    while (start < rest.size()) {
      auto end = rest.find('/', start);
      if (end == std::string_view::npos) end = rest.size();
      const auto seg = rest.substr(start, end - start);
      check(seg != "." && seg != "..");
      start = end + 1;
    }
  }
  return 0;
}
