/*
 * Turns a JSON value into compact text by walking it recursively and appending to one output
 * string. Floating numbers of both widths share one template that formats in the type it is given,
 * since the shortest text depends on it: 0.1f gives 0.1 as a float but 0.10000000149011612 once
 * widened to double.
 */
#include "src/lib/answer_json.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace qv {

namespace {

template <class F>
void append_number(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest text of a double is at most 24 characters long, so the conversion cannot run out
  // of room and r.ec needs no test.
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  const std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // The minus sign is in the set so that "-0" also becomes "-0.0"; "0.5" holds a point and stays
    // as it is.
    if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes "1e-08" and "1e+20": drop the "+" and the exponent's leading zeros.
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    if (exp.front() == '-') out += '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

void append_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Integers keep their own 64-bit types, since a detour through double would lose digits above
    // 2^53.
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_json_number(out, v.get<double>()); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // nlohmann's object is a std::map, so the members come in byte order of their names.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_value(out, item);
      }
      out += '}';
      break;
    }
    // Binary and discarded values have no JSON form and come out as null.
    default: out += "null"; break;
  }
}

}  // namespace

void append_json_number(std::string& out, double value) { append_number(out, value); }
void append_json_number(std::string& out, float value) { append_number(out, value); }

std::string answer_json_text(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace qv
