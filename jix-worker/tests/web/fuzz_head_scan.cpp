// The site check's text work over any bytes: the head scan, tag_attribute on each piece of the
// input, data links and sniffing never throw and keep every position in range (the sanitizers
// watch the reads); an attribute's value is never longer than the tag.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jix-worker/src/web/site_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& link : jix::icon_candidates(text)) {
    if (link.empty()) __builtin_trap();
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view name : {"rel", "href", "sizes", "="}) {
    auto value = jix::tag_attribute(text, lower, name);
    if (value && value->size() > text.size()) __builtin_trap();
  }
  if (auto icon = jix::decode_data_link(text)) {
    if (icon->bytes.size() > 102400 || icon->type.empty()) __builtin_trap();
  }
  (void)jix::sniff_icon_type(text);
  return 0;
}
