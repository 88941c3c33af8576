// The HTTP-01 challenge map: token to key authorization, shared between the ACME order runs
// that fill it and the plain-HTTP code that answers "/.well-known/acme-challenge/" requests.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

class AcmeChallenges {
 public:
  // Publishes a token; a token already present gets the new key authorization.
  void put(std::string token, std::string key_authorization);
  // Withdraws a token (nothing happens for an unknown one).
  void remove(std::string_view token);
  // A copy of the key authorization stored for exactly `token`, or none.
  [[nodiscard]] std::optional<std::string> get(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;
};

// The key authorization stored for `token`, or none.
std::optional<std::string> challenge_key_authorization(const AcmeChallenges& challenges,
                                                       std::string_view token);

}  // namespace qv
