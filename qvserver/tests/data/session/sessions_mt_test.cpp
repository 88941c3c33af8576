// Request threads of one host share its session settings: on an empty database they all find the
// tables missing at once, and every new session is counted once.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/data/session/sessions.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using SessionsMt = test::PgDatabaseTest;

TEST_F(SessionsMt, ThreadsMakeTheTablesAndCountEveryNewSession) {
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  SessionSettings settings;
  std::vector<PgConnection> connections;
  for (int i = 0; i < kThreads; ++i) {
    auto opened = open_connection(db.config());
    ASSERT_TRUE(opened) << opened.error().text();
    connections.push_back(std::move(*opened));
  }
  std::latch start(kThreads);
  std::vector<int> made(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    auto t = platform::spawn_thread("session-" + std::to_string(i), [&, i] {
      start.arrive_and_wait();
      for (int n = 0; n < kEach; ++n) {
        Request request;
        auto view = resolve_session(settings, connections[i], request, "h", 3, false);
        if (view && view->set_cookie) ++made[i];
      }
    });
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(made[i], kEach) << "thread " << i;
  EXPECT_TRUE(settings.tables_ready);
  EXPECT_EQ(settings.new_sessions.load(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(one("SELECT count(*) FROM qv_sessions WHERE tenant = 3"), std::to_string(kThreads * kEach));
}

}  // namespace
}  // namespace qv
