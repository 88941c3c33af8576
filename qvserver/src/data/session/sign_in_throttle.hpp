// The sign-in throttle operations that the sites' page sign-in, their password changes and the
// site administration's sign-in share: failures are counted per client and login (or account id)
// and per client, and an attempt waits out the longer of the two refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/socket.hpp"
#include "qvserver/src/lib/failure_table.hpp"

namespace qv {

// What an attempt names: a login text as sent, no login, or an account id.
using SignInLogin = std::variant<std::optional<std::string_view>, std::int64_t>;

inline constexpr std::size_t kThrottleLoginChars = 256;

// The key failures are counted under. A login text never equals an account id.
struct SignInKey {
  platform::IpAddress address;                              // IPv4-mapped addresses folded to IPv4
  std::variant<std::optional<std::string>, std::int64_t> login;  // the login text folded, or an account id

  FailureKey failure_key() const;
};

// Folds the address; a login text is trimmed of White_Space, cut to its first 256 characters
// and fully lower-cased.
SignInKey login_throttle_key(const platform::IpAddress& address, const SignInLogin& login);

// Whether the attempt is refused now, and for how many more seconds: the longer refusal of the
// key's table and the address's table (the address's when both are equal).
FailureWait sign_in_wait(const SignInThrottle& throttle, const platform::IpAddress& address, const SignInLogin& login);

// One failure for the key, then one for the address.
void record_failed_sign_in(SignInThrottle& throttle, const platform::IpAddress& address, const SignInLogin& login);

// After a good sign-in: the key's failures are forgotten; the address's keep counting.
void clear_failed_sign_ins(SignInThrottle& throttle, const platform::IpAddress& address, const SignInLogin& login);

}  // namespace qv
