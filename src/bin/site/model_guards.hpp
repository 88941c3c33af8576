// The guards the model API's endpoints share: the per-client rate table, the one generation
// slot and the answer cache. Each has its own mutex, held only for its own short step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv {

// Fixed 60-second windows per (client address, bucket); a refused request is counted too.
class RateTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kPurgeAbove = 10'000;

  explicit RateTable(Clock now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  // Counts the request; true when the count is within `limit`.
  bool check(std::string_view client, std::string_view bucket, std::uint32_t limit);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  Clock now_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// One model run at a time; at most 8 waiters, each for at most `wait`.
class GenerationSlot {
 public:
  static constexpr std::size_t kMaxWaiters = 8;

  explicit GenerationSlot(std::chrono::milliseconds wait = std::chrono::seconds(30)) : wait_(wait) {}

  // Gives the slot back when dropped, on every path.
  class Hold {
   public:
    explicit Hold(GenerationSlot* slot) : slot_(slot) {}
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (slot_ != nullptr) slot_->release();
    }

   private:
    GenerationSlot* slot_;
  };

  // The held slot, or none when 8 already wait or the wait ran out.
  std::optional<Hold> acquire();
  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] bool busy() const;

 private:
  void release();
  std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
  std::size_t waiting_ = 0;
};

// The last 200 answers by key, oldest out first; replacing an entry keeps its place.
class AnswerCache {
 public:
  static constexpr std::size_t kCapacity = 200;
  using Text = std::shared_ptr<const std::string>;

  [[nodiscard]] Text lookup(const std::string& key) const;
  void store(const std::string& key, Text text);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Text> texts_;
};

// The answer key of a next or trace request. The adapter is marked present or absent and the
// adapter and the prompt are length-prefixed, so no two different requests share a key.
std::string answer_key(bool trace, bool attention, const std::optional<std::string>& adapter, double strength,
                       std::uint64_t generate, bool every, std::string_view prompt);

}  // namespace qv
