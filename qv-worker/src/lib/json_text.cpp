#include "qv-worker/src/lib/json_text.hpp"

#include <charconv>
#include <limits>

namespace qv {

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

namespace {

std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// True when `text` is written as it stands: printable ASCII (DEL too) with no quote or
// backslash. The scan has no early exit, so the compiler can run it over wide blocks.
bool plain_text(std::string_view text) {
  unsigned char odd = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    odd |= static_cast<unsigned char>((c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\'));
  }
  return odd == 0;
}

void append_string(std::string& out, std::string_view text) {
  if (plain_text(text)) {
    out.append(1, '"').append(text).append(1, '"');
  } else {
    out += library_dump(Json(std::string(text)));
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

// The library's compact text, with plain strings copied whole rather than byte by byte, and
// null, booleans and integers written here: the library would set up a writer (and look up the
// locale) for each of them, for the same text.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    default:
      out += library_dump(value);
  }
}

// The compact text's size, exact when every string is plain and every number a whole one of
// at most 20 characters, so that a large text is written into one buffer rather than into one
// that doubles, each time copied and its fresh pages faulted in.
std::size_t compact_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& [key, member] : value.items()) n += key.size() + 3 + compact_size(member);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const Json& element : value) n += compact_size(element);
      return n;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 20;
  }
}

}  // namespace

std::string json_dump(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

void append_json(std::string& out, const Json& value) {
  // A text too: appending its closing quote to a buffer it just filled would double that buffer.
  if (value.is_structured() || value.is_string()) out.reserve(out.size() + compact_size(value));
  append_compact(out, value);
}

std::size_t json_size_hint(const Json& value) { return compact_size(value); }

std::string json_dump_pretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

std::size_t json_depth_offset(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

}  // namespace qv
