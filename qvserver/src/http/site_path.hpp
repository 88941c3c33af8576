// Request and settings paths: percent-decoding and the checks a path must pass before it may
// name anything in a site's folders.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Why a path was refused: a malformed path (400) or one that never names a file (404).
enum class PathError { BadRequest, NotFound };

// Percent-decodes `path` (every "%XY" with two hexadecimal digits becomes that byte; every other
// byte, "+" included, stays). A lone or malformed "%" or a result that isn't UTF-8 is BadRequest.
std::expected<std::string, PathError> decode_path_segments(std::string_view path);

// Decodes `path` and splits it into the segments that may be looked up below a site folder.
// BadRequest when it can't be decoded; NotFound when the decoded text is empty, doesn't begin
// with "/", holds NUL, "\" or ":", or any segment begins with ".", ends with a blank or a dot,
// has a reserved device name as its stem (con, prn, aux, nul, com1-9, lpt1-9, conin$, conout$),
// or holds a control character or one of < > " | ? *. Empty segments are skipped.
std::expected<std::vector<std::string>, PathError> resolve_site_path(std::string_view path);

// True when `segment` passes the per-segment checks of resolve_site_path.
bool is_accepted_path_segment(std::string_view segment);

// The path as the access rules see it: "/" and the decoded segments joined with "/", with "."
// and ".." segments resolved (never above the root) and a final "/" kept when the path ends
// with one (or with a dot segment). A "\" (or "%5C") separates segments as "/" does. None when
// the path can't be decoded.
std::optional<std::string> normalised_request_path(std::string_view path);

}  // namespace qv
