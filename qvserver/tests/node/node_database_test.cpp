// The node's database pools against the test cluster: the check at node start and at a host's
// first use, the pool shared by equal settings, and the lists a new pool replaces entries in.
#include <gtest/gtest.h>

#include "qvserver/src/node/node_database.hpp"
#include "qvserver/src/pg/connection.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"
#include "qvserver/tests/support/pg_test_database.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class NodeDatabaseTest : public NodeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(db.ok()) << "the test cluster isn't running: scripts/start-test-peers.sh"; }
  ConnectionSettings connection(std::uint64_t pool = 4) const { return ConnectionSettings{db.config(), pool}; }
  std::string label() const { return "127.0.0.1:" + std::to_string(db.config().port) + "/" + db.name(); }
  std::string server_version() const {
    auto c = open_connection(db.config());
    EXPECT_TRUE(c);
    return c ? c->server_params.at("server_version") : std::string();
  }
  HostSettings db_host(std::string name, ConnectionSettings c) const {
    auto h = host(name, {name + ".test"});
    h.connection = std::move(c);
    return h;
  }
  static std::vector<std::shared_ptr<PgPool>> registered(const Node& node) {
    std::lock_guard lock(node.pools->registered->mu);
    return node.pools->registered->pools;
  }
  static std::vector<std::shared_ptr<PgPool>> by_connection(const Node& node) {
    std::lock_guard lock(node.pools->by_connection_mu);
    std::vector<std::shared_ptr<PgPool>> out;
    for (const auto& [c, p] : node.pools->by_connection) out.push_back(p);
    return out;
  }

  PgTestDatabase db;
};

TEST_F(NodeDatabaseTest, TheSharedPoolIsCheckedAtStartWithTheServersVersion) {
  auto s = settings();
  s.connection = connection();
  s.hosts = {host("a", {"a.test"})};
  auto node = start(s);
  const auto connected = log->named("db.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].msg, "database " + label() + " (PostgreSQL " + server_version() + ")");
  EXPECT_TRUE(connected[0].msg.find("(PostgreSQL 15") != std::string::npos) << connected[0].msg;
  EXPECT_EQ(connected[0].host, "");
  ASSERT_EQ(connected[0].fields.size(), 1u);
  EXPECT_EQ(connected[0].fields[0].first, "database");
  EXPECT_EQ(connected[0].fields[0].second, label());
  // The shared pool is registered, and a host without a connection of its own gets it.
  EXPECT_EQ(registered(*node), std::vector{node->pools->shared});
  EXPECT_EQ(host_database_pool(*node, s.hosts[0]), node->pools->shared);
}

TEST_F(NodeDatabaseTest, AnUnreachableDatabaseIsLoggedAndTheStartGoesOn) {
  // Nothing listens on this port: the borrow fails as against a stopped server.
  std::uint16_t port = 0;
  {
    auto closed = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
    ASSERT_TRUE(closed);
    port = closed->local_address()->port;
  }
  auto s = settings();
  s.connection = connection();
  s.connection->connect.port = port;
  s.hosts = {host("a", {"a.test"})};
  const auto before = std::chrono::steady_clock::now();
  auto node = start(s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 11s);
  const auto unavailable = log->named("db.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, LogLevel::warn);
  const std::string prefix = "database 127.0.0.1:" + std::to_string(port) + "/" + db.name() + " unavailable: ";
  EXPECT_TRUE(unavailable[0].msg.starts_with(prefix) && unavailable[0].msg.size() > prefix.size())
      << unavailable[0].msg;
  EXPECT_TRUE(log->named("db.connected").empty());
  EXPECT_TRUE(get(bound(*node), get_request("a.test")).ends_with("a"));
}

TEST_F(NodeDatabaseTest, HostsShareOnePoolByEqualSettingsAndANewPoolReplacesTheOldEntry) {
  auto node = make_node(settings());
  const auto a = db_host("a", connection(4));
  const auto b = db_host("b", connection(4));
  auto pa = host_database_pool(*node, a);
  auto pb = host_database_pool(*node, b);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa, pb);
  const auto connected = log->named("db.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].host, "a");
  EXPECT_EQ(registered(*node), std::vector{pa});

  // The TLS choice or its CA file alone make another pool: a host that asks for TLS never
  // gets a pool made without it.
  auto tls = connection(4);
  tls.connect.tls = TlsMode{true, pg_test_env()->ca_file};
  auto other_ca = tls;
  other_ca.connect.tls.ca_file = pg_test_env()->other_ca_file;
  auto pt = host_database_pool(*node, db_host("t", tls));
  EXPECT_NE(pt, pa);
  EXPECT_EQ(pt->config().tls, tls.connect.tls);
  auto pc = host_database_pool(*node, db_host("c", other_ca));
  EXPECT_NE(pc, pt);
  EXPECT_EQ(pc->config().tls.ca_file, pg_test_env()->other_ca_file);

  // Same database, another size: a new pool; every entry of that database leaves both lists,
  // while the hosts that hold the old pools keep them.
  auto pd = host_database_pool(*node, db_host("d", connection(8)));
  EXPECT_NE(pd, pa);
  EXPECT_EQ(pd->size(), 8u);
  EXPECT_EQ(by_connection(*node), std::vector{pd});
  EXPECT_EQ(registered(*node), std::vector{pd});
  EXPECT_EQ(pa->size(), 4u);
  // The next host with the first settings gets a pool of its own again.
  auto pe = host_database_pool(*node, db_host("e", connection(4)));
  EXPECT_NE(pe, pa);
  EXPECT_EQ(log->named("db.connected").size() + log->named("db.unavailable").size(), 5u);
}

TEST_F(NodeDatabaseTest, APoolMadeForAFailedStartStaysAndIsReused) {
  auto s = settings();
  // The page-call handler takes its pool; the missing certificate fails the start after that.
  auto calls = db_host("a", connection());
  calls.page_paths = {"/calls"};
  calls.https = {{platform::IpAddress::v4(127, 0, 0, 1), 0}};
  s.hosts = {calls, db_host("b", connection())};
  auto node = start(s);
  EXPECT_EQ(log->named("host.failed").size(), 1u);
  EXPECT_EQ(log->named("db.connected").size(), 1u);
  EXPECT_EQ(log->named("db.connected")[0].host, "a");
  EXPECT_EQ(registered(*node).size(), 1u);
  EXPECT_TRUE(get(bound(*node), get_request("b.test")).ends_with("b"));
}

}  // namespace
}  // namespace qv::test
