/*
 * Turns raw bytes from a connection into an AcmeResponse and builds the head of the request that
 * goes the other way. read_http_response checks the head as UTF-8, splits it into status and
 * headers, and then takes the body as it stands or joins its chunks. Numbers in status lines,
 * ports and chunk sizes go through parse_unsigned, which sets their limits. Bodies are read later
 * by parse_acme_json, which describe_problem tries first before falling back to plain text. The
 * functions share no state, and bad input comes back as an error value.
 */
#include "qvserver/src/acme/acme_http.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/lib/utf8.hpp"

namespace qv {

namespace {

constexpr std::size_t max_json_depth = 64;

// At `text[i]`: the length of the valid sequence there (> 0), or 0 with `bad` set to the
// length of the invalid part (0 when the text ends inside a sequence that could be valid).
std::size_t utf8_step(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(text[i]);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // The narrowed second byte rules out overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      bad = 0;
      return 0;
    }
    const auto c = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // Only the bytes before this one belong to the bad part, so the caller looks at this byte
      // again. For E2 82 41, bad is 2 and the 41 is read as "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

}  // namespace

std::optional<std::string> utf8_error_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_step(text, i, bad);
    if (n > 0) {
      i += n;
      continue;
    }
    // A length of 0 means the text stopped inside a character, which is worded differently from
    // bytes that are wrong. "ab" followed by FF gives "invalid utf-8 sequence of 1 bytes from
    // index 2".
    if (bad == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_step(text, i, bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // A character cut off at the end is replaced as a whole by one U+FFFD, which also ends the
      // loop.
      i += bad == 0 ? text.size() - i : bad;
    }
  }
  return out;
}

// Expects base 10 or 16 and a max no smaller than the largest digit, as the subtraction in the
// range check would wrap otherwise. A lone "+" counts as an empty string.
Result<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return fail("invalid digit found in string");
    const auto ub = static_cast<std::uint64_t>(base);
    // Tests before multiplying, so value can't overflow. With max 65535 and value 6553, the digit
    // 5 passes because 65530 / 10 is 6553, while 6 fails because 65529 / 10 is 6552.
    if (too_large || value > (max - static_cast<std::uint64_t>(d)) / ub) {
      // Scanning goes on after an overflow, so that a wrong character further along is still
      // reported as an invalid digit and not as a number too large.
      too_large = true;
      continue;
    }
    value = value * ub + static_cast<std::uint64_t>(d);
  }
  if (too_large) return fail("number too large to fit in target type");
  return value;
}

std::optional<std::string_view> AcmeResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

Result<AcmeResponse> read_http_response(std::string_view bytes) {
  const std::size_t end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail("malformed HTTP response");
  const std::string_view head = bytes.substr(0, end);
  if (auto e = utf8_error_text(head)) return fail(*e);

  AcmeResponse response;
  std::size_t pos = 0;
  bool first = true;
  // The head excludes its final line break, so the last line ends at head.size() and pos then
  // moves past it, which stops the loop. An empty head still gives one empty line, rejected as a
  // status line.
  while (pos <= head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      const std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return fail("malformed status line");
      std::string_view code = line.substr(sp + 1);
      code = code.substr(0, code.find(' '));
      // parse_unsigned would accept "+200", so the digits are checked here first.
      const bool digits = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      auto n = digits ? parse_unsigned(code, 10, 65535) : Result<std::uint64_t>(fail(""));
      if (!n) return fail("malformed status line");
      response.status = static_cast<std::uint16_t>(*n);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are lower-cased here because header() compares them exactly.
    response.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
  }

  std::string_view rest = bytes.substr(end + 4);
  bool chunked = false;
  for (const auto& [n, v] : response.headers) {
    if (n == "transfer-encoding" && ascii_lower(v).find("chunked") != std::string::npos) chunked = true;
  }
  if (!chunked) {
    // Content-Length isn't consulted: the body is everything after the head, which fits the
    // "Connection: close" that acme_request_head sends.
    response.body.assign(rest);
    return response;
  }
  // Each round reads a size line, appends that many bytes and drops them with their line break.
  // For "4", "Wiki", "0" on separate lines, the first round appends "Wiki" and leaves the "0"
  // line, which ends the loop; anything after it is ignored.
  for (;;) {
    if (rest.size() < 2) return fail("bad chunk");
    const std::size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return fail("bad chunk");
    const std::string_view size_line = rest.substr(0, eol);
    if (auto e = utf8_error_text(size_line)) return fail(*e);
    // A chunk extension after ";" is dropped before the hexadecimal size is read.
    auto size = parse_unsigned(trim(size_line.substr(0, size_line.find(';'))), 16, UINT64_MAX);
    if (!size) return fail(size.error());
    if (*size == 0) break;
    rest.remove_prefix(eol + 2);
    // Written so that a size near 2^64 can't wrap.
    if (!(rest.size() >= 2 && *size <= rest.size() - 2)) return fail("truncated chunk");
    response.body.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
  return response;
}

std::string describe_problem(const AcmeResponse& response) {
  const std::string code = std::to_string(response.status);
  if (auto json = parse_acme_json(response.body)) {
    // A missing or non-text member gives an empty string, as does JSON that isn't an object, so a
    // body of "[]" with status 500 reads "500 : ".
    const auto text_member = [&](const char* name) -> std::string {
      if (!json->is_object()) return {};
      const auto it = json->find(name);
      return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return code + " " + text_member("type") + ": " + text_member("detail");
  }
  // The first 200 characters, invalid sequences replaced.
  const std::string text = lossy_utf8(std::string_view(response.body).substr(0, 800));
  // Counts characters, not bytes, so the cut never splits one. The 800 bytes taken above suffice
  // because a UTF-8 character has at most four, and a character split at byte 800 falls beyond the
  // 200 kept. The step of at least 1 keeps the loop moving.
  std::size_t cut = 0;
  for (std::size_t count = 0; cut < text.size() && count < 200; ++count) {
    cut += std::max<std::size_t>(1, utf8_sequence_length(std::string_view(text).substr(cut)));
  }
  return code + " " + text.substr(0, cut);
}

Result<AcmeUrl> split_acme_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return fail("ACME URLs must be https: " + std::string(url));
  const std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  AcmeUrl out;
  out.authority = std::string(rest.substr(0, slash));
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Searches from the right and needs digits after the colon, so "[::1]" stays whole as a host,
  // while "[::1]:8443" splits into "[::1]" and 8443. A colon with nothing after it passes the
  // digit test and then fails in the port parser.
  const std::size_t colon = out.authority.rfind(':');
  const std::string_view after =
      colon == std::string::npos ? std::string_view() : std::string_view(out.authority).substr(colon + 1);
  const bool digits = std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (colon != std::string::npos && digits) {
    auto port = parse_unsigned(after, 10, 65535);
    if (!port) return fail(port.error());
    out.host = out.authority.substr(0, colon);
    out.port = static_cast<std::uint16_t>(*port);
  } else {
    out.host = out.authority;
  }
  return out;
}

std::string acme_request_head(std::string_view method, const AcmeUrl& url, std::string_view accept,
                              std::optional<std::size_t> body_length) {
  std::string head;
  head.append(method).append(" ").append(url.path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(url.authority).append("\r\n");
  head.append("User-Agent: QvServer-acme/0.1\r\n");
  head.append("Accept: ").append(accept).append("\r\n");
  head.append("Connection: close\r\n");
  // The length is given only for requests with a body; a HEAD or other request without one gets
  // neither content header. The caller sends the body itself after this head.
  if (body_length) {
    head.append("Content-Type: application/jose+json\r\n");
    head.append("Content-Length: ").append(std::to_string(*body_length)).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

namespace {

// The DOM builder, with a parse error kept as text in place of an exception.
class QuietDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off the base class's exceptions, which alone would lose the error text.
  // sax_parse is a template on the handler's type, so the parse_error below is called although it
  // overrides nothing virtual.
  explicit QuietDomParser(Json& target) : json_sax_dom_parser(target, false) {}
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;
};

}  // namespace

Result<Json> parse_acme_json(std::string_view text) {
  // Runs before the parser, so text that is nested too deeply never becomes a value. An offset
  // equal to the text's size means the limit was kept.
  const std::size_t deep = json_depth_offset(text, max_json_depth);
  if (deep < text.size()) {
    return fail("JSON nested more than " + std::to_string(max_json_depth) + " levels deep at byte " +
                std::to_string(deep));
  }
  // The parser takes a NUL byte for the end of input, so without this check whatever followed it
  // would be ignored silently.
  if (text.find('\0') != std::string_view::npos) return fail("JSON text holds a NUL byte");
  Json value;
  QuietDomParser sax(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    // Only for sizes the builder can't hold.
    return fail(e.what());
  }
  if (!ok) return fail(sax.message.empty() ? std::string("invalid JSON") : sax.message);
  return value;
}

}  // namespace qv
