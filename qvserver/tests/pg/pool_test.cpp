// The connection pool against the test cluster.
#include <gtest/gtest.h>

#include <atomic>

#include "qvserver/src/pg/pool.hpp"
#include "qvserver/src/pg/query.hpp"
#include "qvserver/tests/support/pg_test_env.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Exercises borrowing, returning and closing in the connection pool. Backend process ids tell a
// reused session from a new one, while the open and idle counts show what the pool still holds.
// Several tests borrow inside an inner scope, so that the handle's end gives the connection back
// before the counts are read or the next borrow starts. Where the end of a backend must be seen, a
// watcher connection outside the pool polls the server's session list.
ConnectConfig cluster() {
  const auto& env = test::pg_test_env();
  EXPECT_TRUE(env) << (env ? "" : env.error().message);
  return env ? env->config("qv_scram") : ConnectConfig{};
}

// A failed query is recorded but doesn't stop the test. It yields an empty string, so two failed
// calls would compare equal.
std::string pid_of(PgConnection& c) {
  auto r = simple_query(c, "SELECT pg_backend_pid()");
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? r->rows.at(0).at(0).value_or("") : "";
}

TEST(PgPool, SizeOneLendsToOneBorrowerAtATime) {
  auto pool = make_pg_pool(cluster(), 300s, 0);  // made with size 1
  EXPECT_EQ(pool->size(), 1u);
  auto first = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(first) << first.error().text();

  auto none = get_pooled_connection(pool, 0ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "pool");
  EXPECT_EQ(none.error().message, "all 1 database connections are busy");

  const auto start = std::chrono::steady_clock::now();
  auto waited = get_pooled_connection(pool, 300ms);
  ASSERT_FALSE(waited);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(waited.error().message, "all 1 database connections are busy");
  // Neither refused borrow may leave a place counted: only the lent connection remains.
  EXPECT_EQ(pool->open(), 1u);
}

TEST(PgPool, LastReturnedIsLentFirst) {
  auto pool = make_pg_pool(cluster(), 300s, 4);
  auto a = get_pooled_connection(pool, 5s);
  auto b = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(a && b);
  const std::string pid_a = pid_of(**a), pid_b = pid_of(**b);
  ASSERT_NE(pid_a, pid_b);
  a->return_pooled_connection();
  // b goes back last, so the next borrow must yield pid_b; a first-in, first-out pool would yield
  // pid_a.
  b->return_pooled_connection();
  EXPECT_EQ(pool->idle_count(), 2u);
  auto again = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(pid_of(**again), pid_b);
  EXPECT_EQ(pool->open(), 2u);
}

TEST(PgPool, InTransactionAndBrokenReturnsAreClosed) {
  auto pool = make_pg_pool(cluster(), 300s, 2);
  std::string pid;
  {
    auto c = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(c);
    pid = pid_of(**c);
    (*c)->in_transaction = true;
  }
  // The flag set by hand makes the return at the scope's end close the session, so it counts as
  // neither open nor idle.
  EXPECT_EQ(pool->open(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);
  {
    auto c = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(c);
    EXPECT_NE(pid_of(**c), pid);
    (*c)->broken = true;
  }
  EXPECT_EQ(pool->open(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(PgPool, IdleExpiryWithTheReplacedClock) {
  // The pool reads this counter as its time, in seconds, so 300s of idleness pass without a sleep.
  // The test and the clock share ownership of it.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  auto pool = make_pg_pool(cluster(), 300s, 2, clock);
  std::string pid;
  {
    auto c = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(c);
    pid = pid_of(**c);
  }
  *now = 299;
  {
    auto c = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(c);
    EXPECT_EQ(pid_of(**c), pid);  // returned at 0, still young at 299
  }
  *now = 599;  // returned at 299: exactly the limit
  // The return at 299 restarted the age, and 599 - 299 = 300: an age equal to the limit already
  // counts as expired.
  auto c = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(c);
  EXPECT_NE(pid_of(**c), pid);
  // The expired session left the count before its replacement entered it, otherwise this would be
  // 2.
  EXPECT_EQ(pool->open(), 1u);
}

TEST(PgPool, RefusedSignInLeavesNothingOpen) {
  ConnectConfig wrong = cluster();
  wrong.password = "not the password";
  auto pool = make_pg_pool(wrong, 300s, 2);
  // Three refusals against two places: if a refused sign-in kept its place, a later try would end
  // with the code "pool" instead of 28P01, the server's code for a wrong password.
  for (int i = 0; i < 3; ++i) {
    auto c = get_pooled_connection(pool, 1s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, "28P01") << c.error().text();
    EXPECT_EQ(pool->open(), 0u);
  }
}

// Polls until the server no longer lists the session `pid`.
void wait_until_gone(PgConnection& watcher, const std::string& pid) {
  // At most 1000 rounds with 10ms of sleep in the server between them, so about ten seconds before
  // it fails. A fatal check in here ends only this function; the calling test runs on.
  for (int i = 0; i < 1000; ++i) {
    auto r = query_with_params(watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                               {PgParam::text(pid)});
    ASSERT_TRUE(r) << r.error().text();
    if (r->rows.at(0).at(0) == "0") return;
    (void)simple_query(watcher, "SELECT pg_sleep(0.01)");
  }
  FAIL() << "the session " << pid << " is still there";
}

TEST(PgPool, AnIdleConnectionWhoseServerEndedItIsNotLent) {
  ConnectConfig tls = cluster();
  tls.tls = TlsMode{true, test::pg_test_env()->ca_file};
  for (const auto& [name, config] : {std::pair{"plain", cluster()}, std::pair{"TLS", tls}}) {
    SCOPED_TRACE(name);
    auto pool = make_pg_pool(config, 300s, 2);
    auto a = get_pooled_connection(pool, 5s);
    auto b = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(a && b);
    const std::string pid_a = pid_of(**a), pid_b = pid_of(**b);
    a->return_pooled_connection();
    b->return_pooled_connection();
    // The session lent next ends while it sits idle, as in a restart: an error, then the close.
    auto watcher = open_connection(config);
    ASSERT_TRUE(watcher) << watcher.error().text();
    auto ended = query_with_params(*watcher, "SELECT pg_terminate_backend($1::int)", {PgParam::text(pid_b)});
    ASSERT_TRUE(ended) << ended.error().text();
    // pg_terminate_backend only signals the session, so its success doesn't mean that the session
    // has ended. Without this wait the next borrow could come before the close and still get
    // pid_b.
    wait_until_gone(*watcher, pid_b);
    // The next idle one is lent instead, and then a new one is opened in the freed place.
    auto next = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(pid_of(**next), pid_a);
    auto opened = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(opened) << opened.error().text();
    const std::string pid_new = pid_of(**opened);
    EXPECT_NE(pid_new, pid_b);
    EXPECT_NE(pid_new, pid_a);
    EXPECT_EQ(pool->open(), 2u);
  }
}

TEST(PgPool, DroppingThePoolClosesIdleConnections) {
  auto pool = make_pg_pool(cluster(), 300s, 2);
  std::string pid;
  {
    auto c = get_pooled_connection(pool, 5s);
    ASSERT_TRUE(c);
    pid = pid_of(**c);
  }
  // The handle's scope has ended, so the connection lies idle in the pool when the pool goes.
  pool.reset();
  auto watcher = open_connection(cluster());
  ASSERT_TRUE(watcher);
  // The farewell was written before the drop returned; the server ends the backend soon after.
  for (int i = 0; i < 500; ++i) {
    auto r = query_with_params(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int",
                               {PgParam::text(pid)});
    ASSERT_TRUE(r);
    if (r->rows.at(0).at(0) == "0") return;
    (void)simple_query(*watcher, "SELECT pg_sleep(0.01)");
  }
  ADD_FAILURE() << "the idle connection's backend is still there";
}

}  // namespace
}  // namespace qv
