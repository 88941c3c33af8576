// The store used from many threads at once, each operation on its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "qvserver/src/store/store_export.hpp"
#include "qvserver/tests/store/support/store_fixture.hpp"

namespace qv {
namespace {

using store_test::TempFolder;

// Runs `body(i)` on `count` named threads, released together (or after 10 s at the latest).
void run_threads(int count, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // Each thread counts itself in, then spins with a yield until the count reaches `count`, so
    // the bodies start close together and really overlap.
    auto t = platform::spawn_thread("store-test-" + std::to_string(i), [&body, &ready, count, i] {
      ready.fetch_add(1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ready.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      body(i);
    });
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  }
  // The threads hold references to `ready` and `body`, so they must all end before this returns.
  // Callers can then read their own counters with no thread still changing them.
  for (auto& t : threads) t.join();
}

TEST(StoreConcurrency, WritersAndReadersOnOneFile) {
  TempFolder dir;
  auto store = open_node_db(dir / "node.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(add_api_token_row(*store, "ci", "hash", "t", "ann"));
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  run_threads(kThreads, [&](int i) {
    for (int r = 0; r < kRounds; ++r) {
      // Unique to the thread and round, for example "2-7", so no two threads write the same
      // document or node administrator.
      const std::string n = std::to_string(i) + "-" + std::to_string(r);
      bool ok = put_document(*store, "site:" + n, "{}").has_value();
      ok = ok && put_site_admin(*store, "h" + std::to_string(i), "l" + std::to_string(r), "n", "p", "t").has_value();
      ok = ok && put_node_admin(*store, "admin" + n, "p", "t").has_value();
      // Runs even when an earlier step failed. All threads check the one token row added above,
      // and threads in the same round pass the same minute text.
      auto token = check_api_token(*store, "hash", "minute-" + std::to_string(r));
      ok = ok && token && *token == "ci";
      ok = ok && export_node_store(*store).has_value();
      // Reads by folder path instead of through the open store, and must see the text this round
      // has just put.
      ok = ok && read_document_in_folder(store->path, "site:" + n) == "{}";
      // Counts a round once however many of its steps failed, so the total lies between 0 and 60.
      if (!ok) failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 15 rounds give 60 distinct pairs, "h0" with "l0" up to "h3" with "l14"; a lost
  // write would leave fewer.
  EXPECT_EQ(list_site_admins(*store).value().size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(list_node_admins(*store).value().size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(StoreConcurrency, LastAdministratorGuardAcrossThreads) {
  TempFolder dir;
  auto store = open_node_db(dir / "node.db");
  ASSERT_TRUE(store);
  for (int round = 0; round < 10; ++round) {
    // From the second round on, one of the two accounts is still there, so putting an existing
    // name must succeed too.
    ASSERT_TRUE(put_node_admin(*store, "a", "h", "t"));
    ASSERT_TRUE(put_node_admin(*store, "b", "h", "t"));
    std::atomic<int> deleted{0};
    std::atomic<int> refused{0};
    run_threads(2, [&](int i) {
      auto r = delete_node_admin(*store, i == 0 ? "a" : "b");
      // Any other outcome, such as `false` or a different error, counts in neither total and so
      // fails the checks below.
      if (r && *r) deleted.fetch_add(1);
      else if (!r && r.error().message == "the last account can't be deleted") refused.fetch_add(1);
    });
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    ASSERT_EQ(list_node_admins(*store).value().size(), 1u);
  }
}

}  // namespace
}  // namespace qv
