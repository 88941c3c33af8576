/*
 * Collects chosen top-level members from JSON text through the parser's callbacks, without
 * building the object. read resets the state and starts the parse; key picks the slot in values_
 * that the next value belongs to, and the value callbacks fill it while depth_ tells the top level
 * from nested content. A callback that returns false stops the parse, which is how a top level
 * that isn't an object is refused.
 */
#include "jix-worker/src/crypto/record_members.hpp"

#include <limits>

namespace jix {

RecordMembers::RecordMembers(std::initializer_list<std::string_view> names) : names_(names), values_(names.size()) {}

void RecordMembers::clear(Value& value) {
  value.text.clear();
  value.is_text = false;
  value.integer.reset();
  value.texts.clear();
  value.is_list = false;
}

bool RecordMembers::read(std::span<const std::uint8_t> text) {
  for (Value& value : values_) clear(value);
  depth_ = 0;
  current_ = nullptr;
  in_list_ = false;
  return qv::Json::sax_parse(text.begin(), text.end(), this);
}

bool RecordMembers::key(qv::Json::string_t& name) {
  // Nested keys leave current_ alone; the depth checks in the value callbacks keep their values
  // out of it.
  if (depth_ != 1) return true;
  current_ = nullptr;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) {
      current_ = &values_[i];
      // A repeated member replaces the one before, whatever either holds.
      clear(*current_);
      break;
    }
  }
  return true;
}

bool RecordMembers::number_integer(qv::Json::number_integer_t value) {
  if (depth_ == 1 && current_ != nullptr) current_->integer = value;
  return scalar();
}

bool RecordMembers::number_unsigned(qv::Json::number_unsigned_t value) {
  // The parser reports non-negative integers here: 9223372036854775807 is stored, one more leaves
  // integer empty.
  if (depth_ == 1 && current_ != nullptr && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    current_->integer = static_cast<std::int64_t>(value);
  }
  return scalar();
}

bool RecordMembers::string(qv::Json::string_t& text) {
  if (depth_ == 0) return false;
  if (current_ != nullptr) {
    if (depth_ == 1) {
      current_->text.assign(text);  // into the buffer the value keeps from read to read
      current_->is_text = true;
    } else if (depth_ == 2 && in_list_) {
      current_->texts.emplace_back(text);
    }
  }
  return true;
}

bool RecordMembers::start_object(std::size_t) {
  ++depth_;
  return true;
}

bool RecordMembers::start_array(std::size_t) {
  if (depth_ == 0) return false;
  if (depth_ == 1 && current_ != nullptr) {
    current_->is_list = true;
    in_list_ = true;
  }
  ++depth_;
  return true;
}

}  // namespace jix
