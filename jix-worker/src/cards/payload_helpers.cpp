/*
 * Filters and joins texts, zeroes secrets inside a JSON object and translates ids, with no state
 * shared between the functions. JSON values of another type are skipped without an error, so a
 * payload member can be passed in untested. They also chain: card_tags_text feeds the result of
 * json_array_texts to join_texts.
 */
#include "jix-worker/src/cards/payload_helpers.hpp"

#include "jix-worker/src/crypto/crypto.hpp"

namespace jix {

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == text) return true;
  }
  return false;
}

std::vector<std::string> json_array_texts(const qv::Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const qv::Json& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> present_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

void wipe_json_secrets(qv::Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return;
  for (std::string_view k : keys) {
    // A lookup with find doesn't add a missing key to the object, as indexing would.
    auto it = object.find(k);
    // The reference reaches the string held by the object itself; wiping a copy would leave the
    // secret in place.
    if (it != object.end() && it->is_string()) wipe_text(it->get_ref<std::string&>());
  }
}

std::vector<std::int64_t> map_ids(const std::vector<std::int64_t>& old_ids,
                                  const std::unordered_map<std::int64_t, std::int64_t>& new_ids) {
  std::vector<std::int64_t> out;
  for (std::int64_t old_id : old_ids) {
    if (auto found = new_ids.find(old_id); found != new_ids.end()) out.push_back(found->second);
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes before each text but the first, so "a" and "b" with ", " give "a, b".
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace jix
