#include "qvserver/src/data/session/sign_in_throttle.hpp"

#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/lib/client_address.hpp"

namespace qv {

FailureKey SignInKey::failure_key() const {
  if (const auto* id = std::get_if<std::int64_t>(&login)) return FailureKey::account(address, *id);
  const auto& text = std::get<std::optional<std::string>>(login);
  return FailureKey::login(address, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

SignInKey login_throttle_key(const platform::IpAddress& address, const SignInLogin& login) {
  SignInKey key{fold_client_address(address), std::optional<std::string>()};
  if (const auto* id = std::get_if<std::int64_t>(&login)) {
    key.login = *id;
  } else if (const auto& text = std::get<std::optional<std::string_view>>(login)) {
    key.login = std::optional<std::string>(lower_text(first_scalars(trim_white(*text), kThrottleLoginChars)));
  }
  return key;
}

FailureWait sign_in_wait(const SignInThrottle& throttle, const platform::IpAddress& address, const SignInLogin& login) {
  const SignInKey key = login_throttle_key(address, login);
  const FailureWait pair = throttle.pairs.wait(key.failure_key());
  const FailureWait by_address = throttle.addresses.address_wait(key.address);
  if (pair.blocked && (!by_address.blocked || pair.seconds_left > by_address.seconds_left)) return pair;
  if (by_address.blocked) return by_address;
  return {};
}

void record_failed_sign_in(SignInThrottle& throttle, const platform::IpAddress& address, const SignInLogin& login) {
  const SignInKey key = login_throttle_key(address, login);
  throttle.pairs.note_failure(key.failure_key());
  throttle.addresses.note_address_failure(key.address);
}

void clear_failed_sign_ins(SignInThrottle& throttle, const platform::IpAddress& address, const SignInLogin& login) {
  throttle.pairs.forget(login_throttle_key(address, login).failure_key());
}

}  // namespace qv
