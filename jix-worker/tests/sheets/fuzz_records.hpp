// Sheet records made from arbitrary bytes, shared by the fuzz target and the sheet tool (which
// writes the sheets of the replay corpus for the end-to-end test). Fields are separated by NUL
// bytes; bytes 1 to 5 stand for a carriage return, a line feed, a tab, an astral character and
// a long word, and every other byte is kept, so fields may hold invalid UTF-8 as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"

namespace jix::fuzz_records {

inline std::string field_text(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    switch (c) {
      case 1: out += '\r'; break;
      case 2: out += '\n'; break;
      case 3: out += '\t'; break;
      case 4: out += "\xF0\x9F\x98\x80"; break;
      case 5: out += std::string(100, 'w'); break;
      default: out += c;
    }
  }
  return out;
}

// {"cards": [...], "entries": [...]} from the bytes.
inline qv::Json records(std::string_view data) {
  static const char* const keys[] = {"status", "nickname", "issuer", "network", "kind", "number", "holder",
                                     "expires", "phone", "url", "title", "on_site", "username", "password",
                                     "notes", "tags"};
  constexpr std::size_t kKeys = sizeof keys / sizeof keys[0];
  qv::Json cards = qv::Json::array();
  qv::Json entries = qv::Json::array();
  qv::Json record = qv::Json::object();
  std::size_t field = 0;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string text = field_text(data.substr(start, end - start));
    const char* key = keys[field % kKeys];
    if (std::string_view(key) == "tags") {
      record[key] = qv::Json::array({text, 7, text.substr(0, text.size() / 2)});
    } else if (!text.empty() && text[0] == '#') {
      record[key] = 42;  // a value that isn't a string
    } else {
      record[key] = text;
    }
    ++field;
    if (field % kKeys == 0 || end == data.size()) {
      cards.push_back(record);
      entries.push_back(record);
      record = qv::Json::object();
    }
    start = end + 1;
  }
  return {{"cards", cards}, {"entries", entries}};
}

}  // namespace jix::fuzz_records
