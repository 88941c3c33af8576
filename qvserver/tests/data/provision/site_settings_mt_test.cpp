/*
 * Eight threads each set their own key of one site five times through set_site_setting, sharing
 * one folder, and the stored document is then compared whole. A change that overwrote another
 * thread's would lose a key or leave an older round.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/data/provision/site_settings.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "qvserver/tests/store/support/store_fixture.hpp"

namespace qv {
namespace {

TEST(SiteSettingsConcurrency, EightThreadsSettingKeysOfOneSiteAllLand) {
  store_test::TempFolder dir;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    auto spawned = platform::spawn_thread("settings-" + std::to_string(t), [&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto r = set_site_setting(dir.path(), "shop", "key" + std::to_string(t), round);
        // Each thread touches only its own slot, so the vector needs no lock; the joins come
        // before the reads.
        if (!r) failures[t] = r.error();
      }
    });
    ASSERT_TRUE(spawned) << spawned.error().one_line();
    threads.push_back(std::move(*spawned));
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto text = get_document(*open_node_db(dir / "node.db"), "site:shop");
  ASSERT_TRUE(text && *text);
  Json expected = Json::object();
  // Rounds run 0 to 4, so each key must end at 4.
  for (int t = 0; t < kThreads; ++t) expected["key" + std::to_string(t)] = kRounds - 1;
  EXPECT_EQ(Json::parse(**text), expected);
}

}  // namespace
}  // namespace qv
