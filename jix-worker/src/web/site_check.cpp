/*
 * Checks one web address and reports how the site answered, with an icon if one can be had. The
 * address is parsed, the page fetched, and its status and redirects turned into a result word.
 * Then the icon links in the page's head, best rank first, and last the site's "/favicon.ico" are
 * tried in turn until one gives bytes of a known image type. The page fetch and the icon fetches
 * share one deadline, and the result is settled before the icon search, so a failed icon never
 * changes it.
 */
#include "jix-worker/src/web/site_check.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/web/utf8_lossy.hpp"

namespace jix {

namespace {

constexpr auto kCheckTime = std::chrono::seconds(15);
// Counts all entries, "/favicon.ico" included: a page with three or more different icon links
// never gets to it.
constexpr std::size_t kIconTries = 3;
constexpr std::size_t kSvgWindow = 2048;

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The offset of the first byte of `s` that isn't White_Space.
std::size_t skip_white(std::string_view s) {
  // Relies on trim_white returning a view into `s`, so that the pointer difference is the number
  // of bytes dropped in front.
  return static_cast<std::size_t>(trim_white(s).data() - s.data());
}

// Goes over the text once and doesn't look again at what it wrote: "&amp;amp;" gives "&amp;".
// Other entities stay as they are.
std::string replace_amp(std::string_view value) {
  std::string out;
  for (;;) {
    const std::size_t at = value.find("&amp;");
    out.append(value.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.push_back('&');
    value.remove_prefix(at + 5);
  }
}

// Compares whole words: "shortcut icon" holds "icon", "apple-touch-icon" doesn't, which is why
// icon_rank tests for that one separately.
bool has_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !ascii_space(text[j])) ++j;
    if (j > i && text.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

// The rank of an icon link by its lower-cased rel and sizes, or none.
std::optional<int> icon_rank(std::string_view rel, std::string_view sizes) {
  // A lower rank is tried earlier. A link that names both 32x32 and 16x16 gets 0, as the larger
  // size is tested first.
  if (has_word(rel, "icon")) {
    if (sizes.find("32x32") != std::string_view::npos) return 0;
    if (sizes.find("16x16") != std::string_view::npos) return 2;
    return 1;
  }
  if (rel.find("apple-touch-icon") != std::string_view::npos) return 3;
  return std::nullopt;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Lenient base64 for data links: white space and "=" skipped anywhere, both alphabets, bits
// left over dropped; none for any other character or past `limit` bytes.
std::optional<std::string> lenient_base64(std::string_view text, std::size_t limit) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (ascii_space(c) || c == '=') continue;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Old bits may run off the top, as only the lowest `count` bits are still unread. "TQ==": T is
    // 19 and Q is 16, so bits is 1232 and count 12; 1232 >> 4 is 77, "M", and the 4 bits left are
    // dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
      if (out.size() > limit) return std::nullopt;
    }
  }
  return out;
}

bool status_ok(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The icon of one entry of the icon list, or none.
std::optional<SiteIcon> try_icon(const std::string& entry, const WebAddress& page, Deadline deadline) {
  if (entry.starts_with("data:")) return decode_data_link(entry);
  auto address = resolve_link(page, entry);
  if (!address) return std::nullopt;
  // Unlike the page, an icon over the cap fails, since a cut-off image is of no use.
  auto answer = http_get(*address, kIconAccept, kIconMaxBody, false, deadline);
  if (!answer || answer->status != 200) return std::nullopt;
  auto type = sniff_icon_type(answer->body);
  if (!type) return std::nullopt;
  return SiteIcon{std::move(answer->body), std::string(*type)};
}

}  // namespace

// `lower_tag` must be `tag` lower-cased byte for byte, because offsets found in one are used in
// the other; `name` must be lower-case. The value keeps its own case, which matters in paths and
// base64.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view lower_tag, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = lower_tag.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // White space must come before the name, or "href" would be found inside "data-href".
    if (at == 0 || !ascii_space(lower_tag[at - 1])) continue;
    std::size_t i = at + name.size();
    i += skip_white(tag.substr(i));
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    i += skip_white(tag.substr(i));
    std::size_t end = tag.size();
    std::size_t start = i;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      start = i + 1;
      // With no closing quote the value runs to the end of the tag.
      end = std::min(tag.find(tag[i], start), tag.size());
    } else {
      for (std::size_t k = i; k < tag.size(); ++k) {
        if (ascii_space(tag[k]) || tag[k] == '>') {
          end = k;
          break;
        }
      }
    }
    return replace_amp(trim_white(tag.substr(start, end - start)));
  }
}

std::vector<std::string> icon_candidates(std::string_view body) {
  // The repair of the text comes before the lower-casing, which keeps the length, so offsets hold
  // in both copies.
  const std::string text = utf8_lossy(body);
  const std::string lower = lower_ascii_copy(text);
  std::size_t head_end = lower.find("</head");
  if (head_end == std::string::npos) head_end = lower.find("<body");
  if (head_end == std::string::npos) head_end = lower.size();
  const std::string_view head = std::string_view(lower).substr(0, head_end);
  std::vector<std::pair<int, std::string>> found;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = head.find("<link", pos);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(text.find('>', at), text.size());
    const std::string_view tag = std::string_view(text).substr(at, end - at);
    const std::string_view lower_tag = std::string_view(lower).substr(at, end - at);
    auto rel = tag_attribute(tag, lower_tag, "rel");
    auto href = tag_attribute(tag, lower_tag, "href");
    if (rel && href && !href->empty()) {
      const auto sizes = tag_attribute(tag, lower_tag, "sizes");
      if (auto rank = icon_rank(lower_ascii_copy(*rel), lower_ascii_copy(sizes.value_or("")))) {
        found.emplace_back(*rank, std::move(*href));
      }
    }
    pos = end;
    if (pos >= head_end) break;
  }
  // Stable, so links of equal rank keep the page's order: ranks 1, 0, 1 give the second link, then
  // the first, then the third.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> links;
  links.reserve(found.size());
  for (auto& f : found) links.push_back(std::move(f.second));
  return links;
}

std::optional<SiteIcon> decode_data_link(std::string_view link) {
  if (!link.starts_with("data:")) return std::nullopt;
  link.remove_prefix(5);
  const std::size_t comma = link.find(',');
  if (comma == std::string_view::npos || comma == 0) return std::nullopt;
  // Only the part before the comma is lower-cased; base64 data is case-sensitive. The media type
  // named there is not used, the bytes decide.
  const std::string header = lower_ascii_copy(link.substr(0, comma));
  if (header.size() < 7 || !header.ends_with(";base64")) return std::nullopt;
  auto bytes = lenient_base64(link.substr(comma + 1), kIconMaxBody);
  if (!bytes) return std::nullopt;
  auto type = sniff_icon_type(*bytes);
  if (!type) return std::nullopt;
  return SiteIcon{std::move(*bytes), std::string(*type)};
}

// The views returned are of string literals, so they outlive `b`.
std::optional<std::string_view> sniff_icon_type(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  // The sv suffix is needed: the signature starts with a zero byte, and as a plain C string it
  // would be empty and match everything.
  if (b.size() >= 23 && b.starts_with("\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return "image/gif";
  if (b.size() >= 13 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  std::string text = lower_ascii_copy(utf8_lossy(b.substr(0, kSvgWindow)));
  std::string_view t = text;
  while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  t.remove_prefix(skip_white(t));
  const bool opens = t.starts_with("<?xml") || t.starts_with("<svg") || t.starts_with("<!--") ||
                     t.starts_with("<!doctype svg");
  // An XML prolog or a comment can open other documents too, so "<svg" must also appear within the
  // window.
  if (opens && t.find("<svg") != std::string_view::npos) return "image/svg+xml";
  return std::nullopt;
}

SiteCheck check_site(std::string_view address) {
  return check_site(address, std::chrono::steady_clock::now() + kCheckTime);
}

SiteCheck check_site(std::string_view address, Deadline deadline) {
  SiteCheck check;
  auto checked = parse_web_address(address);
  if (!checked) {
    check.result = "bad_address";
    check.detail = "that isn't a web address";
    return check;
  }
  // A page over the cap is still an answer; the part read is enough to judge the status and look
  // for links.
  auto page = http_get(*checked, kPageAccept, kPageMaxBody, true, deadline);
  if (!page) {
    check.result = "no_answer";
    check.detail = std::move(page.error());
    return check;
  }
  const std::uint16_t status = page->status;
  // Refers into `page`, which must stay alive and unmoved until the icon tries are done.
  const WebAddress& final_address = page->address;
  if (status_ok(status)) {
    // A move counts only if every redirect followed was permanent: http to https by a 301 is
    // "moved", by a 302 it is "ok".
    const bool moved = page->permanent && (final_address.https != checked->https ||
                                           final_address.port != checked->port ||
                                           final_address.host != checked->host || final_address.path != checked->path);
    check.result = moved ? "moved" : "ok";
    if (moved) check.moved_to = web_address_text(final_address);
  } else if (status == 401 || status == 403 || status == 405 || status == 429) {
    check.result = "refused";
    check.detail = "the site is there, but answers a program with " + std::to_string(status);
  } else if (status == 404 || status == 410) {
    check.result = "not_found";
    check.detail = "the site says the page isn't there (" + std::to_string(status) + ")";
  } else {
    // Takes whatever is left, such as a 500, or a 3xx that http_get didn't follow.
    check.result = "error";
    check.detail = "the site answered " + std::to_string(status);
  }

  std::vector<std::string> entries;
  if (status_ok(status)) entries = icon_candidates(page->body);
  // Added whatever the status was, so a site that refuses the page can still give its icon.
  entries.emplace_back("/favicon.ico");
  // Drops only neighbouring duplicates, which leaves the rank order alone.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  const std::size_t tries = std::min(entries.size(), kIconTries);
  for (std::size_t i = 0; i < tries && !check.icon; ++i) check.icon = try_icon(entries[i], final_address, deadline);
  return check;
}

}  // namespace jix
