// Small pure operations on opened payloads that the cards and bank accounts share with the
// vault, the contacts and the shortcuts: a word-list test, the text elements of a JSON list and
// the non-empty parts of a label.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace jix {

// True when `text` equals one of `words`, byte for byte.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words);
// The elements of a JSON list that are texts, in order; anything but a list gives none.
std::vector<std::string> json_array_texts(const qv::Json& list);
// The texts that are not empty, in order (a text of spaces is kept).
std::vector<std::string> present_texts(const std::vector<std::string>& texts);
// Overwrites the text members `keys` of an object with zeros (a record holding secrets, when
// done with it); other members and non-objects are left alone.
void wipe_json_secrets(qv::Json& object, std::initializer_list<std::string_view> keys);
// The texts joined with `separator`.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace jix
