/*
 * Turns status codes, texts and times into HTTP answers held as plain values, and looks up header
 * values in a parsed request. The builders stack: the JSON and plain-status ones go through
 * build_response, and the two JSON error builders then add Cache-Control. The header operations
 * take a Response by value and give it back, so a caller has to go on with the returned one.
 * redirect_answer alone reads the request; it falls back to plain_status_response when it can't
 * form a host. The functions share no mutable state.
 */
#include "qvserver/src/http/message.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/host_name.hpp"
#include "qvserver/src/lib/utc_time.hpp"

namespace qv {

namespace {

// Folds only A to Z, whatever the locale; bytes outside ASCII have to match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The characters of names, IPv4 addresses, bracketed IPv6 addresses and ports. A '/', '?', '@' or
// space would change where the host ends in the redirect's URL, so redirect_answer refuses a Host
// holding one.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '[' || c == ']' || c == ':';
}

}  // namespace

std::optional<std::uint64_t> body_length(const Body& body) {
  // std::visit needs an overload for each alternative, so a new body kind won't compile until its
  // length is decided here.
  struct Visitor {
    std::optional<std::uint64_t> operator()(const EmptyBody&) const { return 0; }
    std::optional<std::uint64_t> operator()(const BytesBody& b) const { return b.bytes.size(); }
    std::optional<std::uint64_t> operator()(const FileBody& f) const { return f.length; }
    std::optional<std::uint64_t> operator()(const ReaderBody& r) const { return r.length; }
    // The bytes in already_read belong to the tunnel, not to an HTTP body, and aren't counted.
    std::optional<std::uint64_t> operator()(const UpgradedBody&) const { return 0; }
  };
  return std::visit(Visitor{}, body);
}

// Compares names exactly, which suffices because parse_request_head lower-cases them. The view
// points into the request's own header, so it must not outlive the request or a change to its
// headers. A header with an empty value gives an empty view, not none.
std::optional<std::string_view> header_value(const Request& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

Response set_header(Response response, std::string_view name, std::string_view value) {
  // Two headers "ETag" and "etag" both go when either spelling is set; the new one lands at the
  // end, not in the old place.
  std::erase_if(response.headers, [&](const Header& h) { return iequals(h.first, name); });
  response.headers.emplace_back(std::string(name), std::string(value));
  return response;
}

Response add_header(Response response, std::string_view name, std::string_view value) {
  response.headers.emplace_back(std::string(name), std::string(value));
  return response;
}

// Moves the value in, which spares add_header's copy when the caller has already built a string.
Response add_header_owned(Response response, std::string_view name, std::string value) {
  response.headers.emplace_back(std::string(name), std::move(value));
  return response;
}

// The views refer to string literals and stay valid for the whole run.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

void append_http_date_seconds(std::string& out, std::int64_t secs) {
  // A negative count would give a negative remainder, and with it a wrong index into kDays.
  if (secs < 0) secs = 0;
  // Starts at Thursday because day 0, 1 January 1970, was one: 86400 seconds is day 1, and 1 % 7
  // picks "Fri".
  static constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = secs / 86400;
  const std::int64_t rem = secs % 86400;
  const CivilDate date = civil_from_days(days);
  // Formatted by hand: this runs twice for every file answer (Date and Last-Modified).
  out += kDays[static_cast<std::size_t>(days % 7)];
  out += ", ";
  two_digits(out, date.day);
  out += ' ';
  // Months count from 1, the table from 0.
  out += kMonths[date.month - 1];
  out += ' ';
  // 24 characters hold any 64-bit integer in decimal, so to_chars can't run out of room.
  char year[24];
  out.append(year, std::to_chars(year, year + sizeof year, date.year).ptr);
  out += ' ';
  // For a remainder of 3725 the three fields are 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5,
  // written 01:02:05.
  two_digits(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  two_digits(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  two_digits(out, static_cast<unsigned>(rem % 60));
  out += " GMT";
}

std::string http_date_seconds(std::int64_t secs) {
  std::string out;
  // The text has 29 characters while the year has four digits, so one reservation is enough.
  out.reserve(32);
  append_http_date_seconds(out, secs);
  return out;
}

std::string http_date(std::chrono::system_clock::time_point time) {
  // The cast drops fractions of a second, as the format has no place for them.
  return http_date_seconds(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
}

// Sets no Content-Length; the length stays with the body, where body_length finds it.
Response build_response(std::uint16_t status, std::string_view content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = BytesBody{std::move(body)};
  return r;
}

Response json_response(std::uint16_t status, std::string body) {
  return build_response(status, "application/json", std::move(body));
}

// A code outside the reason table still gets a body: 418 gives "418 Unknown\n".
Response plain_status_response(std::uint16_t status) {
  std::string body = std::to_string(status);
  body += ' ';
  body += reason_phrase(status);
  body += '\n';
  return build_response(status, "text/plain; charset=utf-8", std::move(body));
}

Response json_error_answer(std::uint16_t status, std::string_view message) {
  // No quote is written around the message here: append_json_string has to add the quotes along
  // with the escapes.
  std::string body = "{\"error\":";
  append_json_string(body, message);
  body += '}';
  return add_header(json_response(status, std::move(body)), "Cache-Control", "no-store");
}

// Repeats the message under both keys, so a client that reads either "error" or "message" finds
// it.
Response json_failure_answer(std::uint16_t status, std::string_view message) {
  std::string body = "{\"error\":";
  append_json_string(body, message);
  body += ",\"message\":";
  append_json_string(body, message);
  body += ",\"success\":false}";
  return add_header(json_response(status, std::move(body)), "Cache-Control", "no-store");
}

Response redirect_answer(const Request& request, std::uint16_t https_port,
                         std::span<const std::string> domains) {
  // A missing Host is treated like an empty one and ends in the 400 below.
  const std::string_view value = header_value(request, "host").value_or("");
  std::string host;
  // An IPv6 address has colons of its own, so its end is the bracket, not the first colon:
  // "[::1]:8080" becomes "[::1", then "[::1]".
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    host.assign(value.substr(0, close));  // npos keeps the whole text
    host += ']';
  } else {
    // Drops the port, since the redirect names its own: "example.com:80" gives "example.com".
    host.assign(value.substr(0, value.find(':')));
  }
  if (host.empty()) return plain_status_response(400);
  for (char c : host)
    if (!is_host_char(c)) return plain_status_response(400);
  // Runs after the character test, so a malformed Host gets 400 even when there is a domain to
  // fall back on.
  if (!domains.empty() && std::ranges::find(domains, host_name_from_header(value)) == domains.end()) {
    // A colon marks the domain as an IPv6 address, which needs brackets in a URL.
    host = domains.front().contains(':') ? "[" + domains.front() + "]" : domains.front();
  }
  std::string location = "https://";
  location += host;
  // 443 is the default port of https and is left out.
  if (https_port != 443) {
    location += ':';
    location += std::to_string(https_port);
  }
  location += request.path;
  // Tests for presence, not for text, so "/a?" keeps its bare question mark.
  if (request.query) {
    location += '?';
    location += *request.query;
  }
  Response r;
  // 308 tells the client to repeat the same method and body, where 301 lets it turn a POST into a
  // GET.
  r.status = 308;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

}  // namespace qv
