// A node store that fails at one chosen call: every store operation on the path counts as one
// call, and the one numbered `fail_at` (from 1) fails with the busy store's error, as it does
// while another process holds node.db.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "qvserver/src/store/node_store.hpp"

namespace qv::store_test {

inline constexpr const char* kBusyStore = "the node's store: database is locked";

class FailingStore {
 public:
  explicit FailingStore(std::filesystem::path path) : path_(std::move(path)) {
    set_store_call_check([this](const std::filesystem::path& used) -> Result<void> {
      if (used != path_) return {};
      if (calls_.fetch_add(1) + 1 == fail_at_.load()) return fail(std::string(kBusyStore));
      return {};
    });
  }
  ~FailingStore() { set_store_call_check({}); }
  FailingStore(const FailingStore&) = delete;
  FailingStore& operator=(const FailingStore&) = delete;

  // Counts again from 0; the call numbered `n` fails (0: none does).
  void fail_at(int n) {
    calls_ = 0;
    fail_at_ = n;
  }
  int calls() const { return calls_.load(); }

 private:
  const std::filesystem::path path_;
  std::atomic<int> calls_{0};
  std::atomic<int> fail_at_{0};
};

}  // namespace qv::store_test
