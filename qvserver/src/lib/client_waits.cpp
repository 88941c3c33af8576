/*
 * Lets a pool thread leave its pool's count while its answer waits, pairing a per-thread seat
 * pointer with nested atomic counters.
 */
#include "qvserver/src/lib/client_waits.hpp"

namespace qv {

namespace {
thread_local PoolSeat* current_seat = nullptr;
}  // namespace

bool ClientWaitPlaces::take() {
  // Adds first and undoes on refusal, so two threads can't share the last place: with limit 2 and
  // 2 taken, fetch_add returns 2 and fails.
  if (taken_.fetch_add(1) >= limit_) {
    taken_.fetch_sub(1);
    return false;
  }
  if (outer_ && !outer_->take()) {
    taken_.fetch_sub(1);
    return false;
  }
  return true;
}

void ClientWaitPlaces::give_back() {
  taken_.fetch_sub(1);
  if (outer_) outer_->give_back();
}

PoolSeat* current_pool_seat() {
  return current_seat;
}

void set_current_pool_seat(PoolSeat* seat) {
  current_seat = seat;
}

ClientWait ClientWait::begin(const std::shared_ptr<ClientWaitPlaces>& places) {
  ClientWait wait;
  PoolSeat* seat = current_seat;
  if (seat == nullptr || !places || !places->take()) return wait;
  seat->step_aside();
  wait.places_ = places;
  wait.seat_ = seat;
  return wait;
}

ClientWait& ClientWait::operator=(ClientWait&& o) noexcept {
  if (this != &o) {
    end();
    places_ = std::move(o.places_);
    seat_ = o.seat_;
    o.seat_ = nullptr;
  }
  return *this;
}

void ClientWait::end() {
  // The null seat makes a repeated end, or the destructor after one, do nothing.
  if (seat_ == nullptr) return;
  seat_->rejoin();
  places_->give_back();
  seat_ = nullptr;
  places_.reset();
}

}  // namespace qv
