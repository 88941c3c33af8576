// The address of a reverse-proxy back end, as a host's routes name it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv {

// "http://host:port" (one trailing "/" allowed) gives "host:port"; otherwise one of three
// messages saying what is wrong.
std::expected<std::string, std::string> check_backend_url(std::string_view text);

}  // namespace qv
