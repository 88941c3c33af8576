// Chosen top-level members of a record's JSON text, read as the text is parsed, without making the
// record: the same parser and checks as open_record's (strict, the whole text one JSON object),
// and, as in the object it would give, the last of a repeated member counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

class RecordMembers {
 public:
  // One member as the record's readers take it: its text when it is a text; its whole number when
  // it is an integer that fits a signed 64-bit integer; its text elements, in order, when it is a
  // list. A member that is absent, or of another type, has none of them.
  struct Value {
    std::string text;
    bool is_text = false;
    std::optional<std::int64_t> integer;
    std::vector<std::string> texts;
    bool is_list = false;
  };

  explicit RecordMembers(std::initializer_list<std::string_view> names);

  // Reads `text`; false when it isn't one JSON object, and then the values are not to be used.
  // The values of the previous read are replaced (their buffers kept for the next).
  bool read(std::span<const std::uint8_t> text);

  // The member named at position `index` of the constructor's list.
  const Value& operator[](std::size_t index) const { return values_[index]; }
  Value& operator[](std::size_t index) { return values_[index]; }

  // The parser's events.
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(qv::Json::number_integer_t value);
  bool number_unsigned(qv::Json::number_unsigned_t value);
  bool number_float(qv::Json::number_float_t, const qv::Json::string_t&) { return scalar(); }
  bool binary(qv::Json::binary_t&) { return scalar(); }
  bool string(qv::Json::string_t& text);
  bool start_object(std::size_t);
  bool start_array(std::size_t);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(qv::Json::string_t& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static void clear(Value& value);
  bool scalar() { return depth_ > 0; }
  bool close() {
    if (--depth_ == 1) in_list_ = false;
    return true;
  }

  std::vector<std::string_view> names_;
  std::vector<Value> values_;
  std::size_t depth_ = 0;
  Value* current_ = nullptr;  // the member whose value comes next, at the top level
  bool in_list_ = false;      // inside that member's list (its elements are at depth 2)
};

}  // namespace jix
