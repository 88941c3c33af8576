#include "jix-worker/src/store/readers.hpp"

#include <limits>

namespace jix {

const qv::Json& member_or_null(const qv::Json& object, std::string_view key) {
  static const qv::Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::optional<std::int64_t> whole_number_member(const qv::Json& object, std::string_view key) {
  return whole_number(member_or_null(object, key));
}

std::vector<std::int64_t> integer_list(const qv::Json& value) {
  std::vector<std::int64_t> out;
  if (!value.is_array()) return out;
  for (const qv::Json& element : value) {
    if (auto n = whole_number(element)) out.push_back(*n);
  }
  return out;
}

std::string unix_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The carriage returns just before a line feed go, a run of them too: "\r\r\n" kept one
    // back would leave a "\r\n" that the next save (an import of the export, say) takes away.
    if (c == '\n') {
      while (!out.empty() && out.back() == '\r') out.pop_back();
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace jix
