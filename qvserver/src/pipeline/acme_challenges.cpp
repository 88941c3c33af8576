/*
 * Keeps the token map behind one mutex that each method holds for its whole body, so threads that
 * publish, withdraw and look up tokens see an entry whole or not at all.
 */
#include "qvserver/src/pipeline/acme_challenges.hpp"

namespace qv {

void AcmeChallenges::put(std::string token, std::string key_authorization) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(token), std::move(key_authorization));
}

void AcmeChallenges::remove(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(std::string(token)); it != entries_.end()) entries_.erase(it);
}

std::optional<std::string> AcmeChallenges::get(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return std::nullopt;
  // Copied while the lock is held, so a later put or remove can't change what the caller has.
  return it->second;
}

std::optional<std::string> challenge_key_authorization(const AcmeChallenges& challenges,
                                                       std::string_view token) {
  return challenges.get(token);
}

}  // namespace qv
