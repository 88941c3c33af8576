// The host name that a Host header names.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The host name in the value of a `host` header: trimmed of white space; the text inside
// "[...]" for a bracketed address; otherwise a port suffix (":" followed only by digits, or by
// nothing) cut off, so "x:" gives "x" while "::1" stays whole; trailing dots removed; ASCII
// letters lower-cased. May be empty; never fails.
std::string host_name_from_header(std::string_view value);

// A TLS server name as hosts are looked up by: every trailing dot removed, ASCII letters
// lower-cased.
std::string server_name_key(std::string_view name);

}  // namespace qv
