/*
 * Turns a client address and an optional login or account id into a byte-string key, and keeps a
 * map from key to window start, failure count and held tries. The public table calls take the
 * mutex, read the clock if they need it, and leave the work to the helpers ending in _locked,
 * which rely on the caller holding it. A taken try comes back as a Reservation that points at its
 * map entry, so the table must outlive it. Ending the reservation settles the counts, drops an
 * entry left with nothing in it and wakes the waiting callers.
 */
#include "qvserver/src/lib/failure_table.hpp"

#include <cstring>
#include <iterator>
#include <utility>

#include "qvserver/src/lib/client_address.hpp"

namespace qv {

namespace {

// The kind byte stands at a fixed place ahead of any login text, so no login can produce the key
// of another kind.
enum class KeyKind : char { address = 'a', login = 'l', no_login = 'n', account = 'i' };

std::string key_prefix(const platform::IpAddress& client, KeyKind kind, std::size_t extra) {
  const platform::IpAddress folded = fold_client_address(client);
  std::string text;
  // 18 is the family digit, 16 address bytes and the kind byte; extra is only room for what the
  // caller appends.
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
  // The id goes in as raw bytes in the machine's own order, which is enough for a key compared
  // only inside this process.
  std::memcpy(bytes, &account_id, sizeof account_id);
  text.append(bytes, sizeof bytes);
  return FailureKey(std::move(text));
}

FailureTable::FailureTable(std::uint32_t limit, MonotonicClock clock) : limit_(limit), clock_(std::move(clock)) {}

// Decides from failures plus held tries. With a limit of 5, 3 failures and 2 held tries block the
// key, and 100 seconds into the window the answer is 800 seconds.
FailureWait FailureTable::wait_locked(const Entry& entry, TimePoint now) const {
  const auto elapsed = now - entry.window_start;
  const bool window_open = elapsed < kFailureWindow;
  // Added in 64 bits so that two large 32-bit counts can't wrap to a small sum.
  const std::uint64_t tries = std::uint64_t{window_open ? entry.failures : 0} + entry.held;
  if (tries < limit_) return {};
  // Tries held past their window count toward a window that begins when the next one does.
  if (!window_open) return {true, static_cast<std::uint64_t>(kFailureWindow.count())};
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(kFailureWindow - elapsed).count();
  // The cast above drops fractions, so half a second left would read as 0 while the key is still
  // blocked.
  return {true, left < 1 ? 1u : static_cast<std::uint64_t>(left)};
}

// Finds or makes the key's entry and restarts a lapsed window. It may erase entries, this key's
// old one included, so iterators found before the call must not be used after it.
FailureTable::Slot& FailureTable::slot_locked(const FailureKey& key, TimePoint now) {
  if (entries_.size() > kFailureTableThinAbove) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& entry = it->second;
      // An entry with held tries stays even when its window is over, because reservations point at
      // it.
      it = entry.held == 0 && now - entry.window_start >= kFailureWindow ? entries_.erase(it) : std::next(it);
    }
  }
  // try_emplace either inserts or leaves the map as it was, so an allocation failure here
  // changes no count.
  auto [it, inserted] = entries_.try_emplace(key.text(), Entry{now, 0, 0});
  Entry& entry = it->second;
  if (now - entry.window_start >= kFailureWindow) {
    entry.window_start = now;
    // The held count is left alone: those tries still end later, and each takes one off.
    entry.failures = 0;
  }
  return *it;
}

void FailureTable::remove_locked(const Slot& slot) {
  // Found again by its key, so that the erase doesn't read the key it destroys.
  entries_.erase(entries_.find(slot.first));
}

namespace {

void count_failure(std::uint32_t& failures) {
  // Stops at the maximum, since wrapping to 0 would unblock the key.
  if (failures < UINT32_MAX) ++failures;
}

}  // namespace

FailureTable::Reservation FailureTable::hold_locked(const FailureKey& key, TimePoint now) {
  Slot& slot = slot_locked(key, now);
  // Raised only after the entry exists, so a failed allocation leaves no try to undo.
  ++slot.second.held;
  return Reservation(*this, slot);
}

std::expected<FailureTable::Reservation, FailureWait> FailureTable::reserve(const FailureKey& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  // Looked up with find, so that a refused call neither creates an entry nor restarts a window.
  if (const auto it = entries_.find(key.text()); it != entries_.end())
    if (const FailureWait refused = wait_locked(it->second, now); refused.blocked) return std::unexpected(refused);
  return hold_locked(key, now);
}

std::expected<FailureTable::Reservation, FailureWait> FailureTable::reserve_after_held(
    const FailureKey& key) {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = clock_();
    const auto it = entries_.find(key.text());
    if (it == entries_.end()) return hold_locked(key, now);
    const Entry& entry = it->second;
    const FailureWait refused = wait_locked(entry, now);
    if (!refused.blocked) return hold_locked(key, now);
    // With a limit of 5, 3 failures and 2 held tries make the caller wait, as a try given back
    // would leave room. At 5 failures that would free nothing, and with no try held nobody would
    // wake the caller, so both are answered at once.
    const bool failures_fill = now - entry.window_start < kFailureWindow && entry.failures >= limit_;
    if (failures_fill || entry.held == 0) return std::unexpected(refused);
    // Every held try ends once its check has run; the entry may be gone by then, so it is looked
    // up again.
    ++waiting_;
    // Waiting releases the lock, so the clock and the entry are both read afresh on the next
    // round.
    try_ended_.wait(lock);
    --waiting_;
  }
}

void FailureTable::note_failure(const FailureKey& key) {
  std::lock_guard lock(mu_);
  count_failure(slot_locked(key, clock_()).second.failures);
}

FailureWait FailureTable::note_failure_unless_refused(const FailureKey& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (const auto it = entries_.find(key.text()); it != entries_.end())
    if (const FailureWait refused = wait_locked(it->second, now); refused.blocked) return refused;
  count_failure(slot_locked(key, now).second.failures);
  return {};
}

FailureWait FailureTable::wait(const FailureKey& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key.text());
  if (it == entries_.end()) return {};
  // A lapsed window is only judged here, not restarted; that is left to the next call that counts
  // or holds.
  return wait_locked(it->second, clock_());
}

void FailureTable::forget(const FailureKey& key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key.text());
  if (it == entries_.end()) return;
  if (it->second.held == 0) {
    entries_.erase(it);
    return;
  }
  // Reset in place rather than erased, because reservations still point at this entry and will
  // lower its held count.
  it->second = Entry{clock_(), 0, it->second.held};
}

FailureTable::Reservation::Reservation(Reservation&& other) noexcept
    : table_(other.table_), slot_(std::exchange(other.slot_, nullptr)) {}

FailureTable::Reservation& FailureTable::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // The try held until now has to end first, or its held count would never come down.
    end(End::given_back);
    table_ = other.table_;
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

FailureTable::Reservation::~Reservation() { end(End::given_back); }

void FailureTable::Reservation::failed() { end(End::failed); }

void FailureTable::Reservation::succeeded() { end(End::succeeded); }

void FailureTable::Reservation::give_back() { end(End::given_back); }

// The first ending wins: it clears the slot pointer, so the destructor after failed or succeeded
// changes nothing more.
void FailureTable::Reservation::end(End how) noexcept {
  if (slot_ == nullptr) return;
  std::lock_guard lock(table_->mu_);
  Entry& entry = slot_->second;
  --entry.held;
  const auto now = table_->clock_();
  switch (how) {
    case End::failed:
      // A check may outlast the window it began in; its failure then opens the next one.
      if (now - entry.window_start >= kFailureWindow) entry = Entry{now, 0, entry.held};
      count_failure(entry.failures);
      break;
    case End::succeeded:
      entry = Entry{now, 0, entry.held};
      break;
    case End::given_back:
      break;
  }
  if (entry.failures == 0 && entry.held == 0) table_->remove_locked(*slot_);
  slot_ = nullptr;
  // Waiters on different keys share this one condition, so waking a single one could pick a caller
  // this try doesn't concern.
  table_->try_ended_.notify_all();
}

std::size_t FailureTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t FailureTable::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// The stored count is returned as it stands, even when its window has already passed.
std::optional<std::uint32_t> FailureTable::failures(const FailureKey& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key.text());
  if (it == entries_.end()) return std::nullopt;
  return it->second.failures;
}

}  // namespace qv
