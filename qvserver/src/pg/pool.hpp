// A bounded set of open connections for one set of settings, lent to the threads that need the
// database: the most recently returned connection first, a new one opened outside the lock
// while there is room, otherwise a wait with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/pg/connection.hpp"

namespace qv {

// The monotonic clock the pool measures idle time with; tests replace it.
using PgPoolClock = std::function<std::chrono::steady_clock::time_point()>;

class PooledConnection;

// Where a pool says that its database can be reached again: the first connection it opens after
// one or more openings failed logs "db.reconnected" there, naming the database by `label`.
// No log: nothing is said.
struct PgPoolLog {
  std::shared_ptr<EventLog> log;
  std::string label;
};

// What a pool knows of its database without connecting. A pool whose database is checked in the
// background is `checking` until its first check ends, then `ready` once a connection passed it,
// or `unavailable` with the reason of the last check that failed while the next one is tried.
// A pool nobody checks is `ready` from the start. Borrowing from a pool that isn't ready fails
// at once, without connecting.
enum class PgPoolState { ready, checking, unavailable };

struct PgPoolCheck {
  PgPoolState state = PgPoolState::ready;
  std::string reason;  // with `unavailable`: the last check's error
};

class PgPool {
 public:
  // `size` below 1 counts as 1. No connection is opened yet.
  PgPool(ConnectConfig config, std::chrono::steady_clock::duration idle_limit, std::size_t size,
         PgPoolClock clock = {}, PgPoolLog log = {});
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  const ConnectConfig& config() const { return config_; }
  std::size_t size() const { return size_; }
  // The connections that exist: idle, lent out and being opened.
  std::size_t open() const;
  std::size_t idle_count() const;

  [[nodiscard]] PgPoolCheck check_state() const;
  [[nodiscard]] bool ready() const { return state_.load() == PgPoolState::ready; }
  // Borrows fail at once until the check ends.
  void begin_check();
  void check_failed(std::string reason);
  // A connection that passed the check becomes an idle one (closed when the pool is full), and
  // the pool is ready.
  void check_passed(PgConnection connection);

 private:
  friend class PooledConnection;
  friend PgResult<PooledConnection> get_pooled_connection(const std::shared_ptr<PgPool>& pool,
                                                                std::chrono::milliseconds longest_wait);
  struct Idle {
    PgConnection connection;
    std::chrono::steady_clock::time_point returned_at;
  };
  std::chrono::steady_clock::time_point now() const;
  void give_back(PgConnection connection);
  // Opens a connection outside the lock, noting a failure and the first success after one.
  PgResult<PgConnection> open_one();

  const ConnectConfig config_;
  const std::chrono::steady_clock::duration idle_limit_;
  const std::size_t size_;
  const PgPoolClock clock_;
  const PgPoolLog log_;
  std::atomic<bool> opening_failed_{false};  // since the last successful opening
  std::atomic<PgPoolState> state_{PgPoolState::ready};
  std::string check_reason_;  // under mutex_

  mutable std::mutex mutex_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  std::condition_variable available_;
};

std::shared_ptr<PgPool> make_pg_pool(ConnectConfig config, std::chrono::steady_clock::duration idle_limit,
                                     std::size_t size, PgPoolClock clock = {}, PgPoolLog log = {});

// The borrow of one connection; dropping it gives the connection back (return_pooled_connection).
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<PgPool> pool, PgConnection connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&& other) noexcept
      : pool_(std::move(other.pool_)), connection_(std::exchange(other.connection_, std::nullopt)) {}
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { return_pooled_connection(); }

  PgConnection& connection() { return *connection_; }
  PgConnection* operator->() { return &*connection_; }
  PgConnection& operator*() { return *connection_; }

  // Gives the connection back now: a broken one, or one still inside a transaction, is closed
  // and its place freed; any other goes back to the idle list. Nothing when already returned.
  void return_pooled_connection();

 private:
  std::shared_ptr<PgPool> pool_;
  std::optional<PgConnection> connection_;
};

// A pool that isn't ready refuses at once: "pool" "the database hasn't answered its first check
// yet", or "pool" "the database is unavailable: {reason}". Otherwise it lends an idle connection, opens a new one while the pool has room, or waits for a return up
// to `longest_wait`; "pool" "all {size} database connections are busy" when none comes. An idle
// connection gets one look, without waiting, before it is lent: one to which anything has come
// meanwhile (its server ended the session: a restart, an administrator's termination) is
// closed without a farewell, and the next idle one or a new one is taken instead.
PgResult<PooledConnection> get_pooled_connection(const std::shared_ptr<PgPool>& pool,
                                                 std::chrono::milliseconds longest_wait);

// The node's pools whose outboxes the mail thread drains; hosts add theirs as they start. The
// lock is held only to change or copy the list.
struct RegisteredPools {
  std::mutex mu;
  std::vector<std::shared_ptr<PgPool>> pools;
};

}  // namespace qv
