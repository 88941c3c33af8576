// A database pool's check in the background beside the threads that borrow from it and the
// stop that ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qvserver/src/node/node_database.hpp"
#include "qvserver/src/pg/connection.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"
#include "qvserver/tests/pg/support/fake_pg_server.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A pool checked in the background tells, without connecting, that its database hasn't passed
// its check: borrows are refused at once while the check waits in a read on a server that never
// answers, and ending the checks cuts that read off. A server that answers makes it ready.
TEST_F(NodeTest, APoolIsNotReadyUntilItsCheckPassesAndEndingTheChecksCutsOffAStuckRead) {
  auto node = make_node(settings());
  {
    // A server that takes the connection and its start-up message and never answers.
    auto silent = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(silent);
    ASSERT_TRUE(silent->set_read_timeout(60s));  // bounds the accept and reads below
    const std::uint16_t port = silent->local_address()->port;
    ConnectConfig config{.host = "127.0.0.1", .port = port, .user = "alice", .database = "shop"};
    config.io_timeout = 300s;  // only the abort ends the read
    auto h = host("h", {"h.test"});
    h.connection = ConnectionSettings{config, 1};
    const auto pool = host_database_pool(*node, h);
    ASSERT_TRUE(pool);
    auto peer = silent->accept();
    ASSERT_TRUE(peer) << "the check never connected";
    char buffer[512];
    ASSERT_TRUE(peer->socket.recv(std::span(buffer, sizeof buffer)).value_or(0) > 0);  // its start-up message
    // The check now waits in its read.
    EXPECT_EQ(pool->check_state().state, PgPoolState::checking);
    // Borrows from many threads meanwhile: each refused at once, none opens a connection.
    std::vector<std::thread> borrowers;
    std::atomic<int> refusals{0};
    for (int t = 0; t < 8; ++t)
      borrowers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto refused = get_pooled_connection(pool, 300s);
          if (!refused && refused.error().message == "the database hasn't answered its first check yet") ++refusals;
        }
      });
    for (auto& b : borrowers) b.join();
    EXPECT_EQ(refusals.load(), 400);
    EXPECT_EQ(database_not_ready(*pool),
              "database 127.0.0.1:" + std::to_string(port) + "/shop hasn't answered yet; its page calls answer 503");
    EXPECT_EQ(pool->open(), 0u);
    end_database_checks(*node->pools);
    EXPECT_EQ(threads_named("db-check"), 0u);
    // The client went, without a word; the pool is still unchecked and says so.
    EXPECT_EQ(peer->socket.recv(std::span(buffer, sizeof buffer)).value_or(1), 0u);
    EXPECT_EQ(pool->check_state().state, PgPoolState::checking);
    EXPECT_TRUE(log->named("db.unavailable").empty() && log->named("db.connected").empty());
  }
  // The same host's pool is checked again at its next use, here against a server that answers.
  FakePgServer answering({recv_startup(), send(auth(0) + ready()), recv_message(),
                          send(backend('C', "CREATE TABLE\0"s) + ready()), hang_up()});
  auto h = host("k", {"k.test"});
  h.connection = ConnectionSettings{answering.config(), 1};
  const auto pool = host_database_pool(*node, h);
  ASSERT_TRUE(eventually([&] { return pool->ready(); }));
  EXPECT_EQ(database_not_ready(*pool), std::nullopt);
  EXPECT_EQ(log->named("db.connected").size(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);  // the checked connection waits to be lent
}

}  // namespace
}  // namespace qv::test
