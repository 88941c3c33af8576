#include "qvserver/src/lib/failure_table.hpp"

#include <cstring>
#include <iterator>

#include "qvserver/src/lib/client_address.hpp"

namespace qv {

namespace {

enum class KeyKind : char { address = 'a', login = 'l', no_login = 'n', account = 'i' };

std::string key_prefix(const platform::IpAddress& client, KeyKind kind, std::size_t extra) {
  const platform::IpAddress folded = fold_client_address(client);
  std::string text;
  text.reserve(18 + extra);
  text.push_back(folded.is_v4() ? '4' : '6');
  text.append(reinterpret_cast<const char*>(folded.bytes.data()), folded.bytes.size());
  text.push_back(static_cast<char>(kind));
  return text;
}

}  // namespace

MonotonicClock steady_clock_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

FailureKey FailureKey::address(const platform::IpAddress& client) {
  return FailureKey(key_prefix(client, KeyKind::address, 0));
}

FailureKey FailureKey::login(const platform::IpAddress& client, std::optional<std::string_view> login) {
  if (!login) return FailureKey(key_prefix(client, KeyKind::no_login, 0));
  std::string text = key_prefix(client, KeyKind::login, login->size());
  text.append(*login);
  return FailureKey(std::move(text));
}

FailureKey FailureKey::account(const platform::IpAddress& client, std::int64_t account_id) {
  std::string text = key_prefix(client, KeyKind::account, sizeof account_id);
  char bytes[sizeof account_id];
  std::memcpy(bytes, &account_id, sizeof account_id);
  text.append(bytes, sizeof bytes);
  return FailureKey(std::move(text));
}

FailureTable::FailureTable(std::uint32_t limit, MonotonicClock clock) : limit_(limit), clock_(std::move(clock)) {}

void FailureTable::note_failure(const FailureKey& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (entries_.size() > kFailureTableThinAbove) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = now - it->second.window_start >= kFailureWindow ? entries_.erase(it) : std::next(it);
  }
  // try_emplace either inserts or leaves the map as it was, so an allocation failure here
  // changes no count.
  auto [it, inserted] = entries_.try_emplace(key.text(), Entry{now, 0});
  Entry& entry = it->second;
  if (now - entry.window_start < kFailureWindow) {
    if (entry.failures < UINT32_MAX) ++entry.failures;
  } else {
    entry = Entry{now, 1};
  }
}

FailureWait FailureTable::wait(const FailureKey& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key.text());
  if (it == entries_.end()) return {};
  const auto elapsed = clock_() - it->second.window_start;
  if (it->second.failures < limit_ || elapsed >= kFailureWindow) return {};
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(kFailureWindow - elapsed).count();
  return {true, left < 1 ? 1u : static_cast<std::uint64_t>(left)};
}

void FailureTable::forget(const FailureKey& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key.text());
}

std::size_t FailureTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<std::uint32_t> FailureTable::failures(const FailureKey& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key.text());
  if (it == entries_.end()) return std::nullopt;
  return it->second.failures;
}

}  // namespace qv
