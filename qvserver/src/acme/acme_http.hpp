// The ACME client's own small HTTP/1.1 layer: taking an answer apart, splitting request URLs,
// writing the request head, the one-line description of an unexpected answer, and reading
// the authority's JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// One answer of the certificate authority.
struct AcmeResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-cased names, in order
  std::string body;

  // The value of the first header of exactly that (lower-case) name.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The complete bytes received on one connection as an answer.
Result<AcmeResponse> read_http_response(std::string_view bytes);

// "{status} {type}: {detail}" for a JSON body, else "{status} {first 200 characters}".
std::string describe_problem(const AcmeResponse& response);

// A request URL taken apart.
struct AcmeUrl {
  std::string host;
  std::uint16_t port = 443;
  std::string authority;  // as written in the URL, port included
  std::string path;       // from the first "/", query included; "/" when there is none
};

// "ACME URLs must be https: {url}", or the port parser's message.
Result<AcmeUrl> split_acme_url(std::string_view url);

// The request head, ending with the empty line.
std::string acme_request_head(std::string_view method, const AcmeUrl& url, std::string_view accept,
                              std::optional<std::size_t> body_length);

// An unsigned decimal (base 10) or hexadecimal (base 16) number that fits in `max`, with the
// integer parser's texts: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type". A leading "+" is allowed.
Result<std::uint64_t> parse_unsigned(std::string_view text, int base, std::uint64_t max);

// The authority's JSON, parsed without exceptions, nesting bounded to 64 levels.
Result<Json> parse_acme_json(std::string_view text);

// The first error of a UTF-8 text in the decoder's words, or none when it is valid.
std::optional<std::string> utf8_error_text(std::string_view text);

// The text read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace qv
