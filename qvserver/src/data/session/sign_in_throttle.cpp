/*
 * Turns a client address and a login into one key, then holds a try for the key and a try for the
 * address while the sign-in is checked. The caller reports the outcome through the returned
 * SignInTry, which settles both tries together.
 */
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
    // White space is trimmed before the cut, so it uses up none of the 256 characters; " Anna "
    // and "anna" share one key.
    key.login = std::optional<std::string>(lower_text(first_scalars(trim_white(*text), kThrottleLoginChars)));
  }
  return key;
}

void SignInTry::failed() {
  pair_.failed();
  address_.failed();
}

void SignInTry::succeeded() {
  pair_.succeeded();
  // Only this attempt's try is given back: one good login does not wipe out the address's failures
  // with other logins.
  address_.give_back();
}

std::expected<SignInTry, FailureWait> reserve_sign_in(FailureTable& pairs, FailureTable& addresses,
                                                      const SignInKey& key) {
  auto pair = pairs.reserve_after_held(key.failure_key());
  if (!pair) {
    // The key is already refused, so the address is asked only for its wait: 30 s for the key
    // against 45 s for the address answers 45.
    const FailureWait by_address = addresses.address_wait(key.address);
    const bool address_longer = by_address.blocked && by_address.seconds_left >= pair.error().seconds_left;
    return std::unexpected(address_longer ? by_address : pair.error());
  }
  auto address = addresses.reserve_after_held(FailureKey::address(key.address));
  if (!address) return std::unexpected(address.error());  // the key's try is given back
  return SignInTry(std::move(*pair), std::move(*address));
}

std::expected<SignInTry, FailureWait> reserve_sign_in(SignInThrottle& throttle, const platform::IpAddress& address,
                                                      const SignInLogin& login) {
  return reserve_sign_in(throttle.pairs, throttle.addresses, login_throttle_key(address, login));
}

}  // namespace qv
