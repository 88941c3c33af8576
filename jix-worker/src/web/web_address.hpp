// Web addresses: reading, checking, writing back, comparing and resolving http and https
// addresses. Pure functions of their inputs: no state, no lock, no log, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jix {

// A parsed http or https address.
struct WebAddress {
  std::string host;  // 1 to 253 bytes of [a-z0-9._-] (ASCII letters lower-cased)
  std::string path;  // path and query, never the fragment; begins with "/"; no byte below 0x21, no 0x7F
  std::uint16_t port = 443;
  bool https = true;

  bool operator==(const WebAddress&) const = default;
};

// "https" or "http".
std::string_view scheme_text(const WebAddress& address);
// The host, then ":" and the port in decimal when it isn't the scheme's default.
std::string authority_text(const WebAddress& address);

// The address of a text that begins (in any letter case) with "http://" or "https://", after
// White_Space is taken off both ends; none for anything else.
std::optional<WebAddress> parse_web_address(std::string_view text);
// The scheme, "://", the authority and the path; parsing it gives back an equal address.
std::string web_address_text(const WebAddress& address);
// The canonical text of an address a user typed or an import brought (a bare host becomes an
// https address); none when it isn't an http or https address of a dotted host or localhost,
// or when the text or its canonical form is longer than 2000 characters.
std::optional<std::string> normalize_web_address(std::string_view text);
// The address a link found on `base` (an href, or a redirect's location) leads to; none for a
// fragment alone, another scheme or a result that isn't an address.
std::optional<WebAddress> resolve_link(const WebAddress& base, std::string_view link);
// The duplicate key: the authority without a leading "www." and the path without trailing "/".
std::string site_key(const WebAddress& address);
// The short host shown as a site's "site": the authority of the parsed text without a leading
// "www."; "" when the text isn't an address.
std::string site_host(std::string_view url);

}  // namespace jix
