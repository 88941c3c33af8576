// The address checks of outgoing mail, also used by the node settings for the mail server.
#pragma once

#include <string_view>

namespace qv {

// 1 to 253 bytes; every label between periods 1 to 63 ASCII letters, digits or hyphens,
// neither beginning nor ending with a hyphen. One label alone passes.
bool is_valid_mail_domain(std::string_view domain);

// local@domain: at most 254 bytes, a local part of 1 to 64 bytes of letters, digits and
// ".!#$%&'*+/=?^_`{|}~-" without a leading, trailing or doubled period, and a valid domain
// holding at least one period.
bool check_mail_address(std::string_view address);

}  // namespace qv
