// The request of a fuzz input: the method, the path and the query on their own lines (a query
// line begins with "?"; an empty one means none), then header lines "name: value" up to an empty
// line, then the body.
#pragma once

#include <string>
#include <string_view>

#include "qvserver/src/http/message.hpp"

namespace qv::fuzz {

inline std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

inline Request request_of_input(std::string_view rest) {
  Request request;
  request.method = next_line(rest);
  request.path = next_line(rest);
  const std::string_view query = next_line(rest);
  if (!query.empty()) request.query = std::string(query.substr(1));  // a first "?" marks a query
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    if (line.empty()) break;
    const auto colon = line.find(':');
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }
  request.body = rest;
  return request;
}

}  // namespace qv::fuzz
