/*
 * Limits and reuses the costly model runs: requests are counted per client and bucket, one run at
 * a time holds the slot, and finished texts are kept under a key built from the request. A caller
 * keeps the Hold from acquire for its whole run, because its destructor calls release, which wakes
 * one waiter.
 */
#include "src/bin/site/model_guards.hpp"

#include <array>
#include <charconv>

namespace qv {

bool RateTable::check(std::string_view client, std::string_view bucket, std::uint32_t limit) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  // Expired windows are swept only above 10,000 entries, so most calls cost one map lookup. Live
  // windows stay, so the table can remain above that size.
  if (entries_.size() > kPurgeAbove) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.start >= kWindow; });
  }
  Entry& e = entries_.try_emplace(std::pair(std::string(client), std::string(bucket)), Entry{now, 0}).first->second;
  if (now - e.start < kWindow) {
    // Stops at the maximum, since wrapping to 0 would let a refused client through again.
    if (e.count < UINT32_MAX) ++e.count;
  } else {
    // A window starts at its first request: with limit 2, requests at 0, 10 and 20 s give true,
    // true, false, and one at 60 s starts a new window at count 1.
    e = Entry{now, 1};
  }
  return e.count <= limit;
}

std::size_t RateTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<GenerationSlot::Hold> GenerationSlot::acquire() {
  std::unique_lock lock(mutex_);
  if (waiting_ >= kMaxWaiters) return std::nullopt;
  ++waiting_;
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    // Tested before the deadline, so a free slot is taken even with a wait of zero. The loop also
    // covers spurious wakes and a newcomer taking the slot first.
    if (!busy_) {
      --waiting_;
      busy_ = true;
      return Hold(this);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      --waiting_;
      return std::nullopt;
    }
    freed_.wait_until(lock, deadline);
  }
}

void GenerationSlot::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  freed_.notify_one();
}

std::size_t GenerationSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool GenerationSlot::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

AnswerCache::Text AnswerCache::lookup(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = texts_.find(key);
  return it == texts_.end() ? nullptr : it->second;
}

void AnswerCache::store(const std::string& key, Text text) {
  std::lock_guard lock(mutex_);
  // A replaced key is already in order_; a second copy there would evict it too early.
  if (!texts_.insert_or_assign(key, std::move(text)).second) return;
  order_.push_back(key);
  while (order_.size() > kCapacity) {
    texts_.erase(order_.front());
    order_.pop_front();
  }
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

// Example: no trace, attention, no adapter, strength 1, generate 5, not every, prompt "hi" gives
// "false|true|none|1|5|false|2:hi".
std::string answer_key(bool trace, bool attention, const std::optional<std::string>& adapter, double strength,
                       std::uint64_t generate, bool every, std::string_view prompt) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), strength);
  std::string key;
  key.reserve(64 + prompt.size() + (adapter ? adapter->size() : 0));
  key += flag(trace);
  key += '|';
  key += flag(attention);
  key += '|';
  if (adapter) {
    key += "adapter:" + std::to_string(adapter->size()) + ":" + *adapter;
  } else {
    key += "none";
  }
  key += '|';
  key.append(buf.data(), r.ptr);
  key += '|';
  key += std::to_string(generate);
  key += '|';
  key += flag(every);
  key += '|';
  key += std::to_string(prompt.size());
  key += ':';
  key += prompt;
  return key;
}

}  // namespace qv
