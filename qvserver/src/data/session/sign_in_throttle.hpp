// The sign-in throttle operations that the sites' page sign-in, their password changes and the
// site administration's sign-in share: failures are counted per client and login (or account id)
// and per client, and an attempt waits out the longer of the two refusals. An attempt holds one
// try in each table from before its check until the check's outcome, so attempts that arrive
// together are held to the limits as attempts one after another are.
#pragma once

#include <cstdint>
#include <expected>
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

// One attempt's tries, held in the key's table and in the address's table. Ended without
// `failed` or `succeeded` (a database error, a refusal before the check), both are given back.
class SignInTry {
 public:
  SignInTry(FailureTable::Reservation pair, FailureTable::Reservation address)
      : pair_(std::move(pair)), address_(std::move(address)) {}

  // The check failed: one failure for the key and one for the address.
  void failed();
  // The check passed: the key's failures are forgotten; the address's keep counting.
  void succeeded();

 private:
  FailureTable::Reservation pair_;
  FailureTable::Reservation address_;
};

// Asks both tables and, when neither refuses, holds one try in each; a table filled by tries still
// being checked is waited on until one of them ends (`FailureTable::reserve_after_held`). Refused:
// the longer wait of the two (the address's when both are equal), and nothing is held.
std::expected<SignInTry, FailureWait> reserve_sign_in(FailureTable& pairs, FailureTable& addresses,
                                                      const SignInKey& key);
std::expected<SignInTry, FailureWait> reserve_sign_in(SignInThrottle& throttle, const platform::IpAddress& address,
                                                      const SignInLogin& login);

}  // namespace qv
