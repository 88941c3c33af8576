#include "jix-worker/src/web/web_address.hpp"

#include <vector>

#include "jix-worker/src/app/text.hpp"

namespace jix {

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxAddressCharacters = 2000;
constexpr std::uint32_t kMaxPort = 65535;

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the first bytes of `text`, ASCII letters lower-cased, are `prefix`.
bool starts_with_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Digits only, at least one, value at most 65535 (leading zeros allowed). The value is read
// digit by digit and the reading stops once it passes the limit, so no length overflows it.
std::optional<std::uint16_t> port_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t default_port(bool https) {
  return https ? 443 : 80;
}

std::string_view without_www(std::string_view text) {
  if (text.starts_with("www.")) text.remove_prefix(4);
  return text;
}

// The base path up to its first "?".
std::string_view path_without_query(std::string_view path) {
  return path.substr(0, path.find('?'));
}

// The path with its "." and ".." segments taken out.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);  // the empty piece before the leading "/" is dropped
  for (;;) {
    const std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if ((path.ends_with("/.") || path.ends_with("/..")) && !out.ends_with('/')) out += '/';
  return out;
}

}  // namespace

std::string_view scheme_text(const WebAddress& address) {
  return address.https ? "https" : "http";
}

std::string authority_text(const WebAddress& address) {
  std::string out = address.host;
  if (address.port != default_port(address.https)) {
    out += ':';
    out += std::to_string(address.port);
  }
  return out;
}

std::optional<WebAddress> parse_web_address(std::string_view text) {
  text = trim_white(text);
  WebAddress address;
  if (starts_with_lower(text, "https://")) {
    text.remove_prefix(8);
  } else if (starts_with_lower(text, "http://")) {
    address.https = false;
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  text = text.substr(0, text.find('#'));
  const std::size_t authority_end = text.find_first_of("/?");
  std::string_view host = text.substr(0, authority_end);
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : text.substr(authority_end);
  address.port = default_port(address.https);
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = port_value(host.substr(colon + 1));
    if (!port) return std::nullopt;
    address.port = *port;
    host = host.substr(0, colon);
  }
  if (host.empty() || host.size() > kMaxHostBytes) return std::nullopt;
  for (char c : host) {
    if (!host_byte(c)) return std::nullopt;
    address.host += lower_ascii(c);
  }
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F) return std::nullopt;
  }
  // A path ending in a non-ASCII White_Space character couldn't be read back from the written
  // text, whose end the trim would cut.
  if (trim_white(path).size() != path.size()) return std::nullopt;
  // "/" for no path and before a bare query. Built apart and moved in: gcc 12 at -O3 warns of
  // a literal assigned to the member.
  std::string full(path.empty() || path.front() == '?' ? "/" : "");
  full += path;
  address.path = std::move(full);
  return address;
}

std::string web_address_text(const WebAddress& address) {
  std::string out(scheme_text(address));
  out += "://";
  out += authority_text(address);
  out += address.path;
  return out;
}

std::optional<std::string> normalize_web_address(std::string_view text) {
  text = trim_white(text);
  if (text.empty() || scalar_count(text) > kMaxAddressCharacters) return std::nullopt;
  std::string full;
  if (starts_with_lower(text, "http://") || starts_with_lower(text, "https://")) {
    full = std::string(text);
  } else if (text.find("://") != std::string_view::npos) {
    return std::nullopt;
  } else {
    full = "https://" + std::string(text);
  }
  auto address = parse_web_address(full);
  if (!address) return std::nullopt;
  if (address->host.find('.') == std::string::npos && address->host != "localhost") return std::nullopt;
  std::string canonical = web_address_text(*address);
  // The canonical text is itself within the limit, so it is accepted again as it is.
  if (scalar_count(canonical) > kMaxAddressCharacters) return std::nullopt;
  return canonical;
}

std::optional<WebAddress> resolve_link(const WebAddress& base, std::string_view link) {
  link = trim_white(link);
  link = link.substr(0, link.find('#'));
  if (link.empty()) return std::nullopt;
  if (starts_with_lower(link, "http://") || starts_with_lower(link, "https://"))
    return parse_web_address(link);
  if (link.starts_with("//")) {
    return parse_web_address(std::string(scheme_text(base)) + "://" + std::string(link.substr(2)));
  }
  if (!link.starts_with('/')) {
    const std::size_t colon = link.find(':');
    if (colon != std::string_view::npos && colon < link.find('/')) return std::nullopt;
  }
  std::string built;
  if (link.starts_with('/')) {
    built = std::string(link);
  } else if (link.starts_with('?')) {
    built = std::string(path_without_query(base.path)) + std::string(link);
  } else {
    std::string_view dir = path_without_query(base.path);
    dir = dir.substr(0, dir.rfind('/') + 1);
    built = std::string(dir) + std::string(link);
  }
  const std::size_t question = built.find('?');
  std::string path = remove_dot_segments(std::string_view(built).substr(0, question));
  if (question != std::string::npos) path += built.substr(question);
  return parse_web_address(std::string(scheme_text(base)) + "://" + authority_text(base) + path);
}

std::string site_key(const WebAddress& address) {
  const std::string authority = authority_text(address);
  std::string_view path = address.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(without_www(authority)) + std::string(path);
}

std::string site_host(std::string_view url) {
  auto address = parse_web_address(url);
  if (!address) return std::string();
  return std::string(without_www(authority_text(*address)));
}

}  // namespace jix
