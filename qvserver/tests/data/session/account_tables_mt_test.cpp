// Two connections run the schema script at the same moment on an empty database: the advisory
// lock puts one after the other, so both succeed.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using AccountTablesMt = test::PgDatabaseTest;

TEST_F(AccountTablesMt, TwoConnectionsRunTheScriptAtOnce) {
  for (int round = 0; round < 3; ++round) {
    sql("DROP TABLE IF EXISTS qv_memberships, qv_users, qv_sessions, qv_outbox");
    std::vector<PgConnection> connections;
    for (int i = 0; i < 2; ++i) {
      auto opened = open_connection(db.config());
      ASSERT_TRUE(opened) << opened.error().text();
      connections.push_back(std::move(*opened));
    }
    std::latch start(2);
    std::vector<PgResult<void>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      auto t = platform::spawn_thread("schema-" + std::to_string(i), [&, i] {
        start.arrive_and_wait();
        results[i] = ensure_account_tables(connections[i]);
      });
      ASSERT_TRUE(t);
      threads.push_back(std::move(*t));
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'qv\\_%'"), "4");
  }
}

}  // namespace
}  // namespace qv
