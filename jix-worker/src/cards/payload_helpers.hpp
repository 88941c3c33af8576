// Small pure operations on opened payloads that the cards and bank accounts share with the
// vault, the contacts and the shortcuts: a word-list test, the text elements of a JSON list, the
// non-empty parts of a label, and old ids mapped to new ones during an import.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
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
// The new ids of the old ids found in the map, in the order of the old ones (repeats kept);
// old ids the map doesn't hold are dropped.
std::vector<std::int64_t> map_ids(const std::vector<std::int64_t>& old_ids,
                                  const std::unordered_map<std::int64_t, std::int64_t>& new_ids);
// The texts joined with `separator`.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace jix
