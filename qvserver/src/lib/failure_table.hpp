// Counting failed sign-ins in memory: a `FailureTable` counts failures per key in a fixed
// 900-second window that begins at a key's first failure, and refuses further attempts for the
// rest of the window once the table's limit is reached. A key is a client address (folded)
// plus nothing, a login text, or an account id. Nothing is stored on disk.
//
// Attempts that run at once can't get past the limit: `reserve` asks the wait and takes one try
// for the key in one step under the table's lock, before the password or code is checked, and
// the tries still held count toward the limit as failures do. A try that fails is counted when
// its reservation says so; any other end (a success, an error, a refusal before the check) gives
// the try back, so the counts are of failures only.
//
// The table never fails open: a refused attempt is not counted, and no state of the table stops
// it counting or blocking (its lock is a plain mutex, and an allocation failure while a failure
// is counted or a try reserved leaves the table as it was).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/socket.hpp"

namespace qv {

// Where the table and the console's sessions read the time; the steady clock unless a test gives
// another.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock steady_clock_now();

inline constexpr std::chrono::seconds kFailureWindow{900};
// More entries than this and the next failure first drops the entries whose window has passed.
inline constexpr std::size_t kFailureTableThinAbove = 9999;

// One key of a table. The address is folded (`fold_client_address`) when the key is made, so
// every caller counts a client the same way.
class FailureKey {
 public:
  static FailureKey address(const platform::IpAddress& client);
  // An absent login and the empty login text are different keys.
  static FailureKey login(const platform::IpAddress& client, std::optional<std::string_view> login);
  static FailureKey account(const platform::IpAddress& client, std::int64_t account_id);

  const std::string& text() const { return text_; }

 private:
  explicit FailureKey(std::string text) : text_(std::move(text)) {}
  std::string text_;  // the folded address's 17 bytes, a kind byte, then the login or the id
};

struct FailureWait {
  bool blocked = false;
  std::uint64_t seconds_left = 0;  // whole seconds, at least 1, when blocked; else 0
};

// A wait as the refusals word it: the seconds rounded up to whole minutes, "1 minute" or
// "15 minutes".
inline std::string wait_in_minutes(std::uint64_t seconds) {
  const std::uint64_t minutes = (seconds + 59) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

class FailureTable {
  struct Entry;

 public:
  class Reservation;

  explicit FailureTable(std::uint32_t limit, MonotonicClock clock = steady_clock_now());
  FailureTable(const FailureTable&) = delete;
  FailureTable& operator=(const FailureTable&) = delete;

  // Whether the key may try now and, when it may, one try held for it: in one step under the
  // lock, so that attempts arriving together never number more than the limit. Refused: the
  // wait, with nothing counted or held.
  std::expected<Reservation, FailureWait> reserve(const FailureKey& key);
  // The same, except that a key whose held tries fill what its failures leave of the limit waits
  // until one of them ends, then decides again: a check holds its try only while it runs, so
  // attempts that arrive together are neither let past the limit nor refused while nothing failed.
  std::expected<Reservation, FailureWait> reserve_after_held(const FailureKey& key);
  // One failure counted under the key.
  void note_failure(const FailureKey& key);
  // One failure counted under the key, in the same step as the wait, unless the key is refused
  // already; then nothing is counted and the wait is answered.
  FailureWait note_failure_unless_refused(const FailureKey& key);
  // Whether the key may try now: refused while its failures and held tries reach the limit.
  FailureWait wait(const FailureKey& key) const;
  // The key's failures are gone (nothing when it has none); its held tries still count.
  void forget(const FailureKey& key);

  // The address table's names for the same operations.
  void note_address_failure(const platform::IpAddress& client) { note_failure(FailureKey::address(client)); }
  FailureWait address_wait(const platform::IpAddress& client) const { return wait(FailureKey::address(client)); }
  void forget_address(const platform::IpAddress& client) { forget(FailureKey::address(client)); }

  // The pair table's names (address and login).
  void note_login_failure(const platform::IpAddress& client, std::optional<std::string_view> login) {
    note_failure(FailureKey::login(client, login));
  }
  FailureWait login_wait(const platform::IpAddress& client, std::optional<std::string_view> login) const {
    return wait(FailureKey::login(client, login));
  }
  void forget_login(const platform::IpAddress& client, std::optional<std::string_view> login) {
    forget(FailureKey::login(client, login));
  }

  std::uint32_t limit() const { return limit_; }
  // For tests and status: the number of entries, and one key's failures in its current entry.
  std::size_t size() const;
  std::optional<std::uint32_t> failures(const FailureKey& key) const;
  // For tests: the attempts waiting in `reserve_after_held` now.
  std::size_t waiting() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t failures = 0;
    std::uint32_t held = 0;  // tries reserved and not yet ended; an entry holding some is never removed
  };
  using Slot = std::unordered_map<std::string, Entry>::value_type;
  using TimePoint = std::chrono::steady_clock::time_point;
  FailureWait wait_locked(const Entry& entry, TimePoint now) const;
  Reservation hold_locked(const FailureKey& key, TimePoint now);
  Slot& slot_locked(const FailureKey& key, TimePoint now);
  void remove_locked(const Slot& slot);

  const std::uint32_t limit_;
  const MonotonicClock clock_;
  mutable std::mutex mu_;
  std::condition_variable try_ended_;  // a held try ended
  std::size_t waiting_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

// One try held in a table, from `reserve` until it ends: `failed` counts it as a failure,
// `succeeded` forgets the key's failures; `give_back`, or its end in any other way, counts
// nothing. It keeps its entry by address: the map never moves an element, and the table
// never removes an entry while a try of it is held.
class FailureTable::Reservation {
 public:
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation();

  void failed();
  void succeeded();
  void give_back();

 private:
  friend class FailureTable;
  Reservation(FailureTable& table, Slot& slot) : table_(&table), slot_(&slot) {}
  enum class End { given_back, failed, succeeded };
  void end(End how) noexcept;

  FailureTable* table_;
  Slot* slot_;  // null once ended
};

// A sign-in's two tables: one keyed by the client and what the attempt names (a login text, no
// login, or an account id), one keyed by the client alone. Each has its own lock and limit; the
// sites' sign-ins use 5 and 30.
struct SignInThrottle {
  SignInThrottle(std::uint32_t pair_limit, std::uint32_t address_limit, MonotonicClock clock = steady_clock_now())
      : pairs(pair_limit, clock), addresses(address_limit, std::move(clock)) {}
  FailureTable pairs;
  FailureTable addresses;
};

}  // namespace qv
