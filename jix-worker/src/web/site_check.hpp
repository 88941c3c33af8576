// The site check: fetches a saved address and says whether the site answers and how, where it
// has moved, and what its icon is. It keeps no state, writes no log line and never fails:
// every failure becomes an outcome.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jix-worker/src/web/http_client.hpp"

namespace jix {

struct SiteIcon {
  std::string bytes;
  std::string type;  // one of the six sniffed media types
};

struct SiteCheck {
  std::string result;    // ok, moved, refused, not_found, error, no_answer, bad_address
  std::string detail;    // empty for ok and moved
  std::string moved_to;  // for moved: the text of the address that answered
  std::optional<SiteIcon> icon;
};

// Checks the address text, within 15 seconds for the page and its icon together.
SiteCheck check_site(std::string_view address);
// The same with a deadline of the caller's.
SiteCheck check_site(std::string_view address, Deadline deadline);

// One attribute's value of a tag: `lower_tag` is `tag` with ASCII letters lower-cased, `name`
// is lower case. None when the tag has no such attribute.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view lower_tag, std::string_view name);

// The icon links of a page's head, best rank first (equal ranks in page order).
std::vector<std::string> icon_candidates(std::string_view body);

// The bytes of a "data:" link with a ";base64" header, with their sniffed type; none when it
// isn't one, doesn't decode, is over 102400 bytes or has no known type.
std::optional<SiteIcon> decode_data_link(std::string_view link);

// The media type of icon bytes, or none.
std::optional<std::string_view> sniff_icon_type(std::string_view bytes);

}  // namespace jix
