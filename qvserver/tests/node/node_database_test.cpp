// The node's database pools against the test cluster: the check at node start and at a host's
// first use, the pool shared by equal settings, the lists a new pool replaces entries in, and
// the move of the old layout's administrator rows into node.db (read back with sqlite3 and psql).
#include <gtest/gtest.h>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/node/node_database.hpp"
#include "qvserver/src/pg/connection.hpp"
#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/node/support/node_fixture.hpp"
#include "qvserver/tests/node/support/node_folder_test.hpp"
#include "qvserver/tests/pg/support/fake_pg_server.hpp"
#include "qvserver/tests/store/support/store_fixture.hpp"
#include "qvserver/tests/support/pg_test_database.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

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
  // Makes the account tables and runs `sql` as the superuser; both must succeed.
  void seed(const std::string& sql) const {
    auto c = open_connection(db.config());
    ASSERT_TRUE(c) << c.error().text();
    auto made = ensure_account_tables(*c);
    ASSERT_TRUE(made) << made.error().text();
    auto ran = simple_query(*c, sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().text();
  }
  // sqlite3's output of `sql` on the node's store.
  std::string store_sql(const std::string& sql) const {
    return store_test::sqlite_cli(dir.path / "node.db", sql + ";").out;
  }
  NodeStore open_store() const {
    auto store = open_node_db(dir.path / "node.db");
    EXPECT_TRUE(store) << (store ? "" : store.error().one_line());
    return store ? *store : NodeStore{};
  }
  // Settings of a node without hosts whose own connection is `c`.
  NodeSettings with_connection(ConnectionSettings c) const {
    auto s = settings();
    s.connection = std::move(c);
    return s;
  }
  // Stops the node and starts it again.
  static void restart(Node& node) {
    (void)stop_node(node, 2s);
    auto again = start_node(node);
    ASSERT_TRUE(again) << again.error().one_line();
  }
  // Every borrow has been given back.
  static void expect_all_returned(const Node& node) {
    EXPECT_EQ(node.pools->shared->idle_count(), node.pools->shared->open());
  }
  // Exactly one "store.import_failed" of that level and text, and no "store.imported".
  void expect_one_import_failure(LogLevel level, const std::string& msg) const {
    const auto failed = log->named("store.import_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, level);
    EXPECT_EQ(failed[0].msg, msg);
    EXPECT_EQ(failed[0].host, "");
    EXPECT_TRUE(log->named("store.imported").empty());
  }
  // node.db's site administrators (login|name|hash lines) and console administrators (name
  // lines), and the number of "@" accounts and of sessions left in PostgreSQL.
  void expect_copies(const std::string& site_admins, const std::string& node_admins, int legacy_users,
                     int sessions) const {
    EXPECT_EQ(store_sql("SELECT login, name, password_hash FROM site_admins"), site_admins);
    EXPECT_EQ(store_sql("SELECT name FROM node_admins"), node_admins);
    EXPECT_EQ(db.psql("SELECT count(*) FROM qv_users WHERE host LIKE '@%'"),
              "count\n" + std::to_string(legacy_users) + "\n(1 row)\n");
    EXPECT_EQ(db.psql("SELECT count(*) FROM qv_sessions"), "count\n" + std::to_string(sessions) + "\n(1 row)\n");
  }
  // Waits until the checks in the background have logged `n` outcomes between them.
  bool checks_logged(std::size_t n) const {
    return eventually([&] { return log->named("db.connected").size() + log->named("db.unavailable").size() >= n; });
  }
  // Waits until every check in the background has ended (with what follows a passed one).
  static bool checks_ended() {
    return eventually([] { return threads_named("db-check") == 0; });
  }
  // Waits until the administrator move has logged its outcome.
  bool move_logged() const {
    return eventually([&] { return store_events() > 0; });
  }
  std::size_t store_events() const {
    return log->named("store.imported").size() + log->named("store.import_failed").size();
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
  ASSERT_TRUE(checks_logged(1) && checks_ended());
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
  // The check made the account tables.
  EXPECT_EQ(db.psql("SELECT count(*) FROM qv_users; SELECT count(*) FROM qv_outbox"),
            "count\n0\n(1 row)\ncount\n0\n(1 row)\n");
  expect_all_returned(*node);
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
  auto node = start(s);
  ASSERT_TRUE(checks_logged(1));
  const auto unavailable = log->named("db.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].level, LogLevel::warn);
  const std::string prefix = "database 127.0.0.1:" + std::to_string(port) + "/" + db.name() + " unavailable: ";
  EXPECT_TRUE(unavailable[0].msg.starts_with(prefix) && unavailable[0].msg.size() > prefix.size())
      << unavailable[0].msg;
  EXPECT_TRUE(log->named("db.connected").empty());
  // Without a connection the administrator move stops without a word.
  EXPECT_EQ(store_events(), 0u);
  EXPECT_TRUE(get(bound(*node), get_request("a.test")).ends_with("a"));
}

TEST_F(NodeDatabaseTest, AccountTablesThatCantBeMadeMakeTheDatabaseUnavailable) {
  // qv_scram may not create anything in this database's schema.
  auto node = start(with_connection({pg_test_env()->config("qv_scram", db.name()), 2}));
  ASSERT_TRUE(checks_logged(1));
  const auto unavailable = log->named("db.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].msg, "database " + label() + " unavailable: permission denied for schema public");
  EXPECT_EQ(unavailable[0].host, "");
  EXPECT_TRUE(log->named("db.connected").empty());
  // The move finds no table to read and says nothing.
  EXPECT_EQ(store_events(), 0u);
  expect_all_returned(*node);
}

TEST_F(NodeDatabaseTest, HostsShareOnePoolByEqualSettingsAndANewPoolReplacesTheOldEntry) {
  auto node = make_node(settings());
  const auto a = db_host("a", connection(4));
  const auto b = db_host("b", connection(4));
  auto pa = host_database_pool(*node, a);
  auto pb = host_database_pool(*node, b);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa, pb);
  ASSERT_TRUE(checks_logged(1));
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
  EXPECT_TRUE(checks_logged(5));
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
  ASSERT_TRUE(checks_logged(1));
  EXPECT_EQ(log->named("db.connected").size(), 1u);
  EXPECT_EQ(log->named("db.connected")[0].host, "a");
  EXPECT_EQ(registered(*node).size(), 1u);
  EXPECT_TRUE(get(bound(*node), get_request("b.test")).ends_with("b"));
}

TEST_F(NodeDatabaseTest, OnlyTheFirstOpeningAfterFailedOnesIsLogged) {
  auto node = start(with_connection(connection(2)));
  const auto pool = node->pools->shared;
  ASSERT_TRUE(checks_logged(1) && checks_ended());
  ASSERT_EQ(log->named("db.connected").size(), 1u);
  auto admin = open_connection(pg_test_env()->config("postgres"));
  ASSERT_TRUE(admin) << admin.error().text();
  const auto allow_connections = [&](bool on) {
    auto r = simple_query(*admin, "ALTER DATABASE " + db.name() + " ALLOW_CONNECTIONS " + (on ? "true" : "false"));
    ASSERT_TRUE(r) << r.error().text();
  };
  // Ends every session on the database, as a restart does, and waits until the server lists none.
  const auto end_sessions = [&] {
    const std::string of_db = " FROM pg_stat_activity WHERE datname = '" + db.name() + "'";
    ASSERT_TRUE(simple_query(*admin, "SELECT pg_terminate_backend(pid)" + of_db));
    for (int i = 0; i < 1000; ++i) {
      auto r = simple_query(*admin, "SELECT count(*)" + of_db);
      ASSERT_TRUE(r) << r.error().text();
      if (r->rows.at(0).at(0) == "0") return;
      (void)simple_query(*admin, "SELECT pg_sleep(0.01)");
    }
    FAIL() << "sessions are left on " << db.name();
  };
  const auto borrow_and_query = [&] {
    auto c = get_pooled_connection(pool, 5s);
    return c && simple_query(c->connection(), "SELECT 1").has_value();
  };
  // An idle connection whose session ended while the database stays reachable: dropped, a new
  // one works, and nothing is said.
  ASSERT_TRUE(borrow_and_query());
  end_sessions();
  EXPECT_TRUE(borrow_and_query());
  EXPECT_TRUE(log->named("db.reconnected").empty());
  // Openings that fail, then the first that works again: one line.
  allow_connections(false);
  end_sessions();
  EXPECT_FALSE(borrow_and_query());
  EXPECT_FALSE(borrow_and_query());
  EXPECT_TRUE(log->named("db.reconnected").empty());
  allow_connections(true);
  EXPECT_TRUE(borrow_and_query());
  EXPECT_TRUE(borrow_and_query());
  const auto back = log->named("db.reconnected");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, LogLevel::info);
  EXPECT_EQ(back[0].msg, "database " + label() + " reachable again (PostgreSQL " + server_version() + ")");
  EXPECT_EQ(back[0].host, "");
  ASSERT_EQ(back[0].fields.size(), 1u);
  EXPECT_EQ(back[0].fields[0].second, label());
  expect_all_returned(*node);
}

TEST_F(NodeTest, AServerThatReportsNoVersionIsConnectedWithAnEmptyOne) {
  // Signs in without any server parameter, then answers the schema script.
  FakePgServer server({recv_startup(), send(auth(0) + ready()), recv_message(),
                       send(backend('C', "CREATE TABLE\0"s) + ready()), stall()});
  auto node = make_node(settings());
  {
    auto pool = make_pg_pool(server.config(), 300s, 1);
    connect_node_database(*node, pool, "h");
  }
  const auto connected = log->named("db.connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].msg, "database 127.0.0.1:" + std::to_string(server.port()) + "/shop (PostgreSQL )");
  EXPECT_EQ(connected[0].host, "h");
  const auto& session = server.finish();
  EXPECT_EQ(session.failure, "");
  ASSERT_EQ(session.messages.size(), 2u);
  EXPECT_TRUE(session.messages[1].find("pg_advisory_xact_lock(7262051); CREATE TABLE IF NOT EXISTS qv_sessions") !=
              std::string::npos);
}

// Administrators of the old layout: a console administrator, a site administrator of "a", an
// account of site "a" and one session of each kind.
constexpr const char* kLegacyRows =
    "INSERT INTO qv_users (host, login, password_hash, name, roles, created) VALUES "
    "('@', 'root', 'hash-root', 'Root Person', ARRAY['node_admin'], '2020-01-02 03:04:05+00'), "
    "('a', 'member', 'hash-member', 'Member', ARRAY['member'], now()), "
    "('@a', 'ann', 'hash-ann', 'Ann New', ARRAY['site_admin'], '2021-05-06 07:08:09+00'); "
    "INSERT INTO qv_sessions (id_hash, host) VALUES ('s-admin', '@a'), ('s-member', 'a')";

constexpr const char* kImported2 = "2 administrator account(s) brought from the database into the node's store";

TEST_F(NodeDatabaseTest, TheOldAdministratorRowsMoveIntoTheStoreOnce) {
  seed(kLegacyRows);
  // Ann is in the store already, with other values: her row there stays as it is.
  ASSERT_TRUE(put_site_admin(open_store(), "a", "ann", "Ann Kept", "hash-kept", "2019-01-01T00:00:00Z"));
  auto node = start(with_connection(connection()));
  ASSERT_TRUE(move_logged() && checks_ended());
  const auto imported = log->named("store.imported");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].msg, kImported2);
  EXPECT_EQ(imported[0].level, LogLevel::info);
  EXPECT_EQ(imported[0].host, "");
  EXPECT_TRUE(imported[0].fields.empty());
  EXPECT_TRUE(log->named("store.import_failed").empty());
  EXPECT_EQ(store_sql("SELECT host, login, name, password_hash, created FROM site_admins"),
            "a|ann|Ann Kept|hash-kept|2019-01-01T00:00:00Z\n");
  // A console administrator keeps no name: login, hash and creation time only.
  EXPECT_EQ(store_sql("SELECT * FROM node_admins"), "root|hash-root|2020-01-02T03:04:05Z\n");
  // Every "@" row is gone from PostgreSQL; the site's own rows stay.
  EXPECT_EQ(db.psql("SELECT host, login FROM qv_users ORDER BY id"), "host|login\na|member\n(1 row)\n");
  EXPECT_EQ(db.psql("SELECT id_hash FROM qv_sessions"), "id_hash\ns-member\n(1 row)\n");
  expect_all_returned(*node);

  // The next start finds no rows: nothing is logged and nothing changes.
  restart(*node);
  ASSERT_TRUE(checks_logged(2) && checks_ended());
  EXPECT_EQ(store_events(), 1u);
  EXPECT_EQ(db.psql("SELECT count(*) FROM qv_users"), "count\n1\n(1 row)\n");
}

TEST_F(NodeDatabaseTest, ARowTheStoreRefusesEndsTheMoveAndNothingIsDeleted) {
  seed(kLegacyRows +
       std::string("; INSERT INTO qv_users (host, login, password_hash, roles) VALUES "
                   "('@a', 'bob', 'hash-bob', ARRAY['site_admin']), ('@', 'later', 'hash-later', "
                   "ARRAY['node_admin'])"));
  (void)open_store();
  ASSERT_EQ(store_test::sqlite_cli(dir.path / "node.db",
                                   "CREATE TRIGGER refuse_bob BEFORE INSERT ON site_admins WHEN NEW.login = 'bob' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                .status,
            0);
  auto node = start(with_connection(connection()));
  ASSERT_TRUE(move_logged() && checks_ended());
  expect_one_import_failure(LogLevel::error,
                            "the administrators in the database couldn't all be brought into the node's store; they "
                            "are left where they are");
  // The rows before bob's were written, the one after it was never reached, and PostgreSQL
  // keeps everything.
  expect_copies("ann|Ann New|hash-ann\n", "root\n", 4, 2);
  expect_all_returned(*node);
}

TEST_F(NodeDatabaseTest, OldRowsThatCantBeDeletedAreTriedAgainAtTheNextStart) {
  // The node's role owns the tables but may not delete from them.
  seed(kLegacyRows +
       std::string("; GRANT CREATE ON SCHEMA public TO qv_scram; "
                   "ALTER TABLE qv_sessions OWNER TO qv_scram; ALTER TABLE qv_users OWNER TO qv_scram; "
                   "ALTER TABLE qv_memberships OWNER TO qv_scram; ALTER TABLE qv_outbox OWNER TO qv_scram; "
                   "REVOKE DELETE ON qv_sessions, qv_users FROM qv_scram"));
  auto node = start(with_connection({pg_test_env()->config("qv_scram", db.name()), 2}));
  ASSERT_TRUE(move_logged() && checks_ended());
  EXPECT_EQ(log->named("db.connected").size(), 1u);
  expect_one_import_failure(LogLevel::warn,
                            "the administrators are in the node's store, but their old rows couldn't be removed from "
                            "the database: permission denied for table qv_sessions");
  // Both copies.
  expect_copies("ann|Ann New|hash-ann\n", "root\n", 2, 2);
  expect_all_returned(*node);

  // Allowed to delete, the next start counts the rows already in the store and removes them.
  seed("GRANT DELETE ON qv_sessions, qv_users TO qv_scram");
  ASSERT_TRUE(put_site_admin(open_store(), "a", "ann", "Ann Changed", "hash-changed", "2022-01-01T00:00:00Z"));
  restart(*node);
  ASSERT_TRUE(eventually([&] { return !log->named("store.imported").empty(); }));
  const auto imported = log->named("store.imported");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0].msg, kImported2);
  EXPECT_EQ(store_sql("SELECT login, name, password_hash FROM site_admins"), "ann|Ann Changed|hash-changed\n");
  EXPECT_EQ(db.psql("SELECT host FROM qv_users; SELECT host FROM qv_sessions"),
            "host\na\n(1 row)\nhost\na\n(1 row)\n");
}

// A mail pass still talking to a server that never answers when the node stops: the stop
// waits for the thread only up to its deadline and leaves it to end on its own; once the
// server goes away the pass ends normally, with the node long gone.
TEST_F(NodeDatabaseTest, AMailPassStillRunningAtTheStopIsLeftToEndOnItsOwn) {
  auto mute = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  ASSERT_TRUE(mute);
  ASSERT_TRUE(mute->set_read_timeout(20s));  // bounds the accept below
  auto s = with_connection(connection());
  MailSettings mail;
  mail.server = "127.0.0.1";
  mail.port = mute->local_address()->port;
  mail.helo = "node.example.com";
  mail.from = "outbox@example.com";
  s.mail = mail;
  auto node = start(s);
  ASSERT_TRUE(eventually([] { return threads_named("mail") == 1; }));
  // The start made the tables; the thread's first pass comes 3 s after it.
  db.psql("INSERT INTO qv_outbox (host, to_address, subject, body) VALUES ('a', 'ann@example.com', 's', 'b')");
  auto peer = mute->accept();
  ASSERT_TRUE(peer) << "the mail pass never connected";

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_node(*node, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
  EXPECT_EQ(log->named("node.stopped").size(), 1u);
  EXPECT_EQ(threads_named("mail"), 1u);  // still in its pass
  node.reset();

  peer->socket.close();
  ASSERT_TRUE(eventually([] { return threads_named("mail") == 0; }));
  const auto unavailable = log->named("mail.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_TRUE(unavailable[0].msg.starts_with("mail server 127.0.0.1:" + std::to_string(mail.port) + " can't be used"))
      << unavailable[0].msg;
  // The message went back to the queue untried.
  EXPECT_EQ(db.psql("SELECT status, attempts FROM qv_outbox"), "status|attempts\nqueued|0\n(1 row)\n");
}

}  // namespace
}  // namespace qv::test
