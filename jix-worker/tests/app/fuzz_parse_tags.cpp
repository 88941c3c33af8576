// Tag lists from the call's arguments: any JSON value (or raw bytes as one text) either fails
// with one of the three messages or gives a list that keeps every rule of a record's tags.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::Json value = qv::Json::parse(text, nullptr, false);
  if (value.is_discarded()) value = qv::Json::array({std::string(text), std::string(text.substr(size / 2))});
  auto tags = jix::parse_tags(value, "note");
  if (!tags) {
    const std::string& m = tags.error().message;
    if (tags.error().code != "bad_argument" || tags.error().retry) __builtin_trap();
    if (m != "tags are text" && m != "A tag can be up to 40 characters and can't contain a comma." &&
        m != "This note can have up to 30 tags.") {
      __builtin_trap();
    }
    return 0;
  }
  if (!value.is_array() && !tags->empty()) __builtin_trap();
  if (tags->size() > jix::kMaxTags) __builtin_trap();
  std::set<std::string> lowered;
  for (const std::string& tag : *tags) {
    if (tag.empty() || jix::trim_white(tag) != tag) __builtin_trap();
    if (jix::scalar_count(tag) > jix::kMaxTagCharacters || tag.find(',') != std::string::npos) __builtin_trap();
    if (!lowered.insert(jix::lower_text(tag)).second) __builtin_trap();
  }
  // In the order of first appearance, spelled as first written.
  if (value.is_array()) {
    std::size_t next = 0;
    std::set<std::string> seen;
    for (const auto& element : value) {
      auto t = jix::trim_white(element.get_ref<const std::string&>());
      if (t.empty() || !seen.insert(jix::lower_text(t)).second) continue;
      if (next >= tags->size() || (*tags)[next] != t) __builtin_trap();
      ++next;
    }
    if (next != tags->size()) __builtin_trap();
  }
  return 0;
}
