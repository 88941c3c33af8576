/*
 * Lends connections to threads and takes them back, with open_ counting the places in use and
 * idle_ holding the connections free to lend. A borrow passes the state_ gate, then takes the
 * newest idle connection, reserves a place and opens one, or waits on available_. Dropping the
 * handle leads to give_back, which lists the connection again or frees its place. mutex_ guards
 * idle_, open_ and check_reason_, and is released around the slow work of opening.
 */
#include "qvserver/src/pg/pool.hpp"

#include <algorithm>

namespace qv {

PgPool::PgPool(ConnectConfig config, std::chrono::steady_clock::duration idle_limit, std::size_t size,
               PgPoolClock clock, PgPoolLog log)
    : config_(std::move(config)), idle_limit_(idle_limit), size_(std::max<std::size_t>(size, 1)),
      clock_(std::move(clock)), log_(std::move(log)) {}

std::shared_ptr<PgPool> make_pg_pool(ConnectConfig config, std::chrono::steady_clock::duration idle_limit,
                                     std::size_t size, PgPoolClock clock, PgPoolLog log) {
  return std::make_shared<PgPool>(std::move(config), idle_limit, size, std::move(clock), std::move(log));
}

std::chrono::steady_clock::time_point PgPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t PgPool::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t PgPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

PgPoolCheck PgPool::check_state() const {
  std::lock_guard lock(mutex_);
  return {state_.load(), check_reason_};
}

void PgPool::begin_check() {
  std::lock_guard lock(mutex_);
  // Only a ready pool moves to checking, so an unavailable one keeps its state and reason while
  // the next check runs.
  if (state_.load() == PgPoolState::ready) state_.store(PgPoolState::checking);
}

void PgPool::check_failed(std::string reason) {
  std::lock_guard lock(mutex_);
  // Reason and state change under one lock, so a borrower that is refused reads the reason that
  // belongs to the state it saw. Idle connections stay listed.
  check_reason_ = std::move(reason);
  state_.store(PgPoolState::unavailable);
}

void PgPool::check_passed(PgConnection connection) {
  std::unique_lock lock(mutex_);
  check_reason_.clear();
  state_.store(PgPoolState::ready);
  // The checked connection wasn't counted in open_ until now, so it may stay only if a place is
  // free.
  if (open_ >= size_) {
    lock.unlock();
    return;  // `connection` says farewell here, outside the lock
  }
  ++open_;
  idle_.push_back({std::move(connection), now()});
  lock.unlock();
  available_.notify_one();
}

void PgPool::give_back(PgConnection connection) {
  std::unique_lock lock(mutex_);
  if (connection.broken || connection.in_transaction) {
    // The place is freed before the closing, so a waiter needn't sit through the farewell; the
    // server may briefly see one session more than size_.
    --open_;
    lock.unlock();
    available_.notify_one();
    // Closed here, outside the lock: a connection that isn't broken says farewell, and the
    // server rolls an open transaction back as the session ends.
    { PgConnection closing = std::move(connection); }
    return;
  }
  idle_.push_back({std::move(connection), now()});
  lock.unlock();
  available_.notify_one();
}

PgResult<PgConnection> PgPool::open_one() {
  auto opened = open_connection(config_);
  if (!opened) {
    opening_failed_.store(true);
    return opened;
  }
  // The exchange reads and clears the flag in one step, so of several threads opening at once only
  // one reports the recovery.
  if (opening_failed_.exchange(false) && log_.log) {
    const auto version = opened->server_params.find("server_version");
    log_node_event(*log_.log, LogLevel::info, "db.reconnected",
                   "database " + log_.label + " reachable again (PostgreSQL " +
                       (version != opened->server_params.end() ? version->second : std::string()) + ")",
                   {}, {{"database", log_.label}});
  }
  return opened;
}

PgResult<PooledConnection> get_pooled_connection(const std::shared_ptr<PgPool>& pool,
                                                 std::chrono::milliseconds longest_wait) {
  // Waiting is timed by the real clock; the replaceable one measures only idle age.
  const auto deadline = std::chrono::steady_clock::now() + longest_wait;
  std::unique_lock lock(pool->mutex_);
  switch (pool->state_.load()) {
    case PgPoolState::ready: break;
    case PgPoolState::checking:
      return std::unexpected(pg_error("pool", "the database hasn't answered its first check yet"));
    case PgPoolState::unavailable:
      return std::unexpected(pg_error("pool", "the database is unavailable: " + pool->check_reason_));
  }
  for (;;) {
    while (!pool->idle_.empty()) {
      PgPool::Idle last = std::move(pool->idle_.back());
      pool->idle_.pop_back();
      // The back is the newest entry, so once it has reached the limit the older ones have too,
      // and the loop closes them in turn.
      if (last.connection.broken || pool->now() - last.returned_at >= pool->idle_limit_) {
        --pool->open_;
        continue;  // `last` closes here, under the lock
      }
      // The connection keeps its place in open_ while it is looked at without the lock.
      lock.unlock();
      // One look, without waiting: a server that ended the session while it sat idle has sent
      // its error and closed, and such a connection is dropped without a farewell.
      if (!last.connection.input_waiting()) return PooledConnection(pool, std::move(last.connection));
      last.connection.broken = true;
      { PgConnection dropped = std::move(last.connection); }
      lock.lock();
      --pool->open_;
      pool->available_.notify_one();  // a place is free, should this lend another idle one
    }
    if (pool->open_ < pool->size_) {
      // The place is reserved before unlocking, so two threads can't both take the last one; a
      // failed opening hands it back and wakes a waiter.
      ++pool->open_;
      lock.unlock();
      auto opened = pool->open_one();
      if (opened) return PooledConnection(pool, std::move(*opened));
      lock.lock();
      --pool->open_;
      lock.unlock();
      pool->available_.notify_one();
      return std::unexpected(std::move(opened.error()));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(
          pg_error("pool", "all " + std::to_string(pool->size_) + " database connections are busy"));
    }
    // A wakeup promises nothing, as another thread may have been quicker, so the loop starts over.
    pool->available_.wait_for(lock, deadline - now);
  }
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first; overwriting it would leave its place counted
    // forever.
    return_pooled_connection();
    pool_ = std::move(other.pool_);
    connection_ = std::exchange(other.connection_, std::nullopt);
  }
  return *this;
}

void PooledConnection::return_pooled_connection() {
  if (!connection_ || !pool_) return;
  PgConnection connection = std::move(*connection_);
  // Emptied before the hand-over, so a later call, such as the destructor's, finds nothing to
  // return.
  connection_.reset();
  pool_->give_back(std::move(connection));
}

}  // namespace qv
