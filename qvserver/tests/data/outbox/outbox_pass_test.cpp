// The outbox pass on the test cluster, sending to aiosmtpd or the scripted server: expiry and
// clean-up, the hourly room and the claim, the retry schedule, failures, hand-backs and their
// events, a broken database connection, a process that dies between claim and update, two
// processes draining one table, and the mail thread's waits.
#include "qvserver/src/data/outbox/outbox_pass.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/tests/data/outbox/support/mail_peers.hpp"
#include "qvserver/tests/support/pg_test_fixture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Keeps events in memory so that a test can look them up by name. The mutex is needed because some
// tests run a pass on a thread of its own while the log belongs to the test.
class CaptureLog final : public EventLog {
 public:
  // Plain messages are dropped, so size() counts events alone.
  void message(std::string_view) override {}
  void event(const LogEvent& ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  }
  // Returns copies in order of arrival, so a result taken earlier doesn't change when later passes
  // log more.
  std::vector<LogEvent> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<LogEvent> out;
    for (const auto& e : events_) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mu_;
  std::vector<LogEvent> events_;
};

// Turns an event's fields into a JSON object, so a test can compare them all as one dumped text; a
// field that is added or lost then fails the comparison.
Json fields(const LogEvent& e) {
  Json out = Json::object();
  for (const auto& [k, v] : e.fields) out[k] = v;
  return out;
}

// Port 0 lets the system choose a free port. The listener goes away when the function returns, so
// a connection to that number is refused at once instead of timing out.
std::uint16_t closed_port() {
  auto s = platform::Socket::listen_tcp({platform::IpAddress::v4(127, 0, 0, 1), 0});
  return s ? s->local_address()->port : 1;
}

// The settings are taken by value, so the hourly limit is set on a copy and one MailSettings can
// serve several setups with different limits, as in the test of the hourly room.
MailSetup setup_for(MailSettings settings, std::uint32_t max_per_hour = 200) {
  settings.max_per_hour = max_per_hour;
  auto setup = build_mail_tls_config(settings);
  EXPECT_TRUE(setup) << setup.error();
  // Bounds the waiting on a peer that stops answering, so such a test fails instead of hanging.
  setup->timeouts.io = 10s;
  return std::move(*setup);
}

// Every test starts with a new log and a new pool state. The state then lives on from pass to pass
// within the test, which is what lets a test see that an unusable server is reported once and not
// on each pass.
struct OutboxTest : test::PgDatabaseTest {
  CaptureLog log;
  OutboxPoolState state;

  // The base goes first, since the connection c used on the next line is its work. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    test::PgDatabaseTest::SetUp();
    ASSERT_TRUE(ensure_account_tables(c));
  }
  // `count` queued rows for `to`, with `more` SQL set on them afterwards (for example
  // "attempts = 4").
  void queue(int count, const std::string& to, const std::string& more = "") {
    // The address goes into the SQL text without escaping, so it must not contain a quote.
    // Subjects run from "row 1" to "row N" and start again at 1 with each call.
    sql("INSERT INTO qv_outbox (host, to_address, subject, body) SELECT 'shop', '" + to +
        "', 'row ' || g, 'Hello' FROM generate_series(1, " + std::to_string(count) + ") g");
    // The newest rows are found by id: with three rows present, queue(1, ...) makes id 4, and id >
    // 4 - 1 selects just that one. This counts on the new ids being consecutive.
    if (!more.empty())
      sql("UPDATE qv_outbox SET " + more + " WHERE id > (SELECT max(id) - " + std::to_string(count) +
          " FROM qv_outbox)");
  }
  // A null setup means a pass without mail settings.
  PgResult<void> pass(const MailSetup* setup) { return run_outbox(state, c, setup, log); }
  // id:status:attempts:last_error for every row, in id order.
  std::vector<std::string> rows() {
    // A null last_error has to be replaced, because in SQL joining a null makes the whole line
    // null. If the query fails the list is empty, which no expected list matches.
    auto r = simple_query(c,
                          "SELECT id || ':' || status || ':' || attempts || ':' || coalesce(last_error, '-') "
                          "FROM qv_outbox ORDER BY id");
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(row[0].value_or("NULL"));
    }
    return out;
  }
  // Stands in for waiting out next_try. Rows already sent, failed or expired are left alone.
  void make_due() { sql("UPDATE qv_outbox SET next_try = now() WHERE status = 'queued'"); }
};

TEST_F(OutboxTest, ExpiryAndCleanUpWithoutMailSettings) {
  // A separate state, so that tables_ensured can be seen to be set by this very pass.
  OutboxPoolState fresh;
  // Ids 1 to 3 are one second over the limit of 24 hours; id 4, an hour under it, has to stay
  // queued.
  queue(3, "a@example.com", "created = now() - interval '24 hours 1 second'");
  queue(1, "b@example.com", "created = now() - interval '23 hours'");
  // Ids 5 and 6 lie on either side of the 30 days after which finished rows are deleted: 31 days
  // goes, 29 stays.
  queue(1, "c@example.com", "status = 'sent', created = now() - interval '31 days'");
  queue(1, "d@example.com", "status = 'failed', created = now() - interval '29 days'");
  queue(1, "e@example.com", "created = now() - interval '40 days'");  // expired, then deleted
  ASSERT_TRUE(run_outbox(fresh, c, nullptr, log));
  EXPECT_TRUE(fresh.tables_ensured);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:expired:0:-", "2:expired:0:-", "3:expired:0:-",
                                              "4:queued:0:-", "6:failed:0:-"}));
  const auto expired = log.named("mail.expired");
  ASSERT_EQ(expired.size(), 1u);
  // Four, not three: id 7, at 40 days, is expired and counted before the clean-up deletes it,
  // which is why it is missing from the rows above.
  EXPECT_EQ(expired[0].msg, "4 message(s) were still unsent after 24 hours and were given up");
  EXPECT_EQ(expired[0].level, LogLevel::warn);
  EXPECT_EQ(json_dump(fields(expired[0])), R"({"count":4})");
  // With nothing new to expire no event is written, so the log still holds one.
  ASSERT_TRUE(run_outbox(fresh, c, nullptr, log));
  EXPECT_EQ(log.size(), 1u);
  // The expired row goes after 30 days on the next pass.
  sql("UPDATE qv_outbox SET created = now() - interval '31 days' WHERE id = 1");
  ASSERT_TRUE(run_outbox(fresh, c, nullptr, log));
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE id = 1"), "0");
}

TEST_F(OutboxTest, TheHourlyRoomAndTheClaim) {
  // Nothing listens: every claimed row is handed back one minute on, so the due ones show
  // which rows were claimed.
  const MailSettings closed = test::peer_mail_settings(closed_port());
  // Ids 1 to 3 were sent within the last hour and use up room; id 4, at 61 minutes, doesn't. The
  // queued rows are ids 5 to 34.
  queue(3, "x@example.com", "status = 'sent', sent = now() - interval '30 minutes'");
  queue(1, "x@example.com", "status = 'sent', sent = now() - interval '61 minutes'");
  queue(30, "a@example.com");
  const std::string claimed =
      "SELECT string_agg(id::text, ',' ORDER BY id) FROM qv_outbox WHERE next_try > now()";
  MailSetup ten = setup_for(closed, 10);  // room 7
  ASSERT_TRUE(pass(&ten));
  // Room for 10 - 3 = 7 rows, taken from the lowest id up: 5 to 11.
  EXPECT_EQ(one(claimed), "5,6,7,8,9,10,11");
  // Handing a row back also takes back the attempt counted at the claim.
  EXPECT_EQ(one("SELECT sum(attempts) FROM qv_outbox"), "0");
  make_due();
  MailSetup many = setup_for(closed, 100000);
  ASSERT_TRUE(pass(&many));
  // The hourly room is now 99997 and 30 rows are due, yet 20 are taken: that is the most one pass
  // claims.
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE next_try > now()"), "20");
  make_due();
  MailSetup full = setup_for(closed, 3);
  ASSERT_TRUE(pass(&full));
  // Three sent rows against a limit of 3 leave no room, so nothing is claimed and no due time
  // moves.
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE next_try > now()"), "0");
}

TEST_F(OutboxTest, OutcomesAndTheRetrySchedule) {
  test::SmtpPeer peer;
  MailSetup setup = setup_for(test::peer_mail_settings(peer.port()));
  // Ids 1 to 5 get 0 to 4 earlier attempts, so a single pass shows every step of the schedule and,
  // with id 5, its end.
  for (int a = 0; a < 5; ++a) queue(1, "temp@example.com", "attempts = " + std::to_string(a));
  queue(1, "perm@example.com");
  // The spaces are there to be trimmed; the recipient that the peer records below has none.
  queue(1, " good@example.com ");
  sql("UPDATE qv_outbox SET reply_to = '  ', from_name = 'Shop' WHERE id = 7");
  queue(1, "bad@localhost");
  ASSERT_TRUE(pass(&setup));
  const std::string temp = "451 4.3.0 try later";
  // The fifth temporary refusal is final, while a 550 is final at the first. The malformed address
  // also counts as one attempt.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "1:queued:1:" + temp, "2:queued:2:" + temp, "3:queued:3:" + temp,
                        "4:queued:4:" + temp, "5:failed:5:" + temp, "6:failed:1:550 5.1.1 no such mailbox",
                        "7:sent:1:-", "8:failed:1:the recipient isn't a well-formed address"}));
  // The waits after attempts 1 to 4, in minutes. Rounding absorbs the moments between the pass and
  // this query, which make 5 minutes read as slightly less.
  EXPECT_EQ(one("SELECT string_agg(round(extract(epoch FROM next_try - now()) / 60)::text, ',' ORDER BY id) "
                "FROM qv_outbox WHERE id <= 4"),
            "1,5,30,120");
  // A sent row loses its body and gets its time of sending.
  EXPECT_EQ(one("SELECT (body IS NULL)::text || (sent > now() - interval '1 minute')::text FROM qv_outbox "
                "WHERE id = 7"),
            "truetrue");
  const auto retry = log.named("mail.retry");
  // Four and not five: id 5 is out of attempts, so it is logged under mail.failed instead.
  ASSERT_EQ(retry.size(), 4u);
  EXPECT_EQ(retry[0].msg, "message 1 refused for now; trying again in 1 minute(s)");
  EXPECT_EQ(retry[3].msg, "message 4 refused for now; trying again in 120 minute(s)");
  EXPECT_EQ(retry[0].host, "shop");
  EXPECT_EQ(json_dump(fields(retry[1])), R"({"attempts":2,"code":451,"id":2})");
  const auto failed = log.named("mail.failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].msg, "message 5 was refused five times and will not be sent");
  EXPECT_EQ(failed[1].msg, "message 6 was refused and will not be sent");
  EXPECT_EQ(failed[2].msg, "message 8 isn't well formed and will not be sent");
  EXPECT_EQ(failed[2].level, LogLevel::error);
  EXPECT_EQ(json_dump(fields(failed[1])), R"({"attempts":1,"code":550,"id":6})");
  // The code is null because no server reply was involved; the row was refused by the outbox's own
  // check.
  EXPECT_EQ(json_dump(fields(failed[2])), R"({"attempts":1,"code":null,"id":8})");
  const auto sent = log.named("mail.sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg, "message 7 sent");
  EXPECT_EQ(json_dump(fields(sent[0])), R"({"attempts":1,"id":7})");
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["to"], Json::array({"good@example.com"}));
  const std::string data = messages[0]["data"];
  // A reply_to made of spaces counts as absent, so the header is left out altogether.
  EXPECT_EQ(data.find("Reply-To"), std::string::npos);
  EXPECT_NE(data.find("From: \"Shop\" <outbox@example.com>"), std::string::npos);
}

TEST_F(OutboxTest, AMalformedRowNeedsNoConnection) {
  test::SmtpPeer peer;
  MailSetup setup = setup_for(test::peer_mail_settings(peer.port()));
  queue(1, "a@example.com");
  // The doubled backslash passes \n on to PostgreSQL, whose E'' string turns it into a real line
  // break in the subject.
  sql("UPDATE qv_outbox SET subject = E'two\\nlines'");
  ASSERT_TRUE(pass(&setup));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:failed:1:the subject is empty, has a line break or control "
                                              "character, or more than 250 characters"}));
  // No EHLO reached the peer, so the check comes before any connection, and a malformed row is
  // settled even if the server is down.
  EXPECT_TRUE(peer.ehlo().empty());
}

TEST_F(OutboxTest, AnUnusableServerGetsTheBatchBackAndIsReportedOnce) {
  MailSetup closed = setup_for(test::peer_mail_settings(closed_port()));
  queue(3, "a@example.com");
  ASSERT_TRUE(pass(&closed));
  // The server's state is not the rows' fault: they stay queued with no attempt used and no error
  // recorded.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:queued:0:-", "2:queued:0:-", "3:queued:0:-"}));
  // next_try was set to one minute after the pass, so by now it is slightly under a minute away.
  // The lower bound allows 10 seconds for a slow run.
  EXPECT_EQ(
      one("SELECT bool_and(next_try BETWEEN now() + interval '50 seconds' AND now() + interval '1 minute') "
          "FROM qv_outbox"),
      "t");
  auto unavailable = log.named("mail.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  const std::string server = "localhost:" + std::to_string(closed.settings.port);
  // The reason after the last colon comes from the system and varies, so only the start is
  // compared.
  EXPECT_TRUE(unavailable[0].msg.starts_with(
      "mail server " + server + " can't be used: can't connect to the mail server " + server + ": "))
      << unavailable[0].msg;
  // The event concerns the server, so it has no host, unlike an event about a row, which carries
  // that row's.
  EXPECT_EQ(unavailable[0].host, "");
  EXPECT_EQ(json_dump(fields(unavailable[0])), R"({"server":")" + server + R"("})");
  make_due();
  ASSERT_TRUE(pass(&closed));
  // Still one: the state remembers that the failure was reported.
  EXPECT_EQ(log.named("mail.unavailable").size(), 1u);

  // A send clears the report; the next failure is reported again.
  test::SmtpPeer peer;
  MailSetup working = setup_for(test::peer_mail_settings(peer.port()));
  make_due();
  ASSERT_TRUE(pass(&working));
  EXPECT_EQ(log.named("mail.sent").size(), 3u);
  queue(1, "a@example.com");
  ASSERT_TRUE(pass(&closed));
  EXPECT_EQ(log.named("mail.unavailable").size(), 2u);
}

TEST_F(OutboxTest, ARefusedSignInOrGreetingHandsTheBatchBack) {
  test::SmtpPeer peer;
  MailSettings s = test::peer_mail_settings(peer.port());
  // A refused sign-in would hit every message alike, so it is treated like an unreachable server
  // and not as a refusal of the rows.
  s.password = "wrong";
  MailSetup setup = setup_for(s);
  queue(2, "a@example.com");
  ASSERT_TRUE(pass(&setup));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:queued:0:-", "2:queued:0:-"}));
  const auto unavailable = log.named("mail.unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_NE(unavailable[0].msg.find("the mail server refused the sign-in: 535 "), std::string::npos);
  // The password must not end up in the log, even when it is the cause of the failure.
  EXPECT_EQ(unavailable[0].msg.find("wrong"), std::string::npos);
  EXPECT_TRUE(log.named("mail.failed").empty());

  // A 4xx greeting is the server's state too: no retry is used up.
  test::ScriptedSmtp busy(Json::array({Json::array({{{"send", "421 busy\r\n"}}})}));
  MailSetup busy_setup = setup_for(test::peer_mail_settings(busy.port()));
  make_due();
  ASSERT_TRUE(pass(&busy_setup));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:queued:0:-", "2:queued:0:-"}));
  // The same kind of 4xx code given to a recipient would use up a retry, as 451 does in the
  // outcomes test; here it came before any message was offered.
  EXPECT_TRUE(log.named("mail.retry").empty());
}

TEST_F(OutboxTest, ACloseDuringDataHandsTheBatchBack) {
  // Walks the client through STARTTLS, the second EHLO, the sender, the recipient and DATA. After
  // the 354 the script reads once more and ends, so the message never gets its final reply and the
  // client can't tell whether it was accepted.
  const Json secure = Json::array({{{"send", "220 ready\r\n"}},
                                   {{"read", 1}},
                                   {{"send", "250-hi\r\n250 STARTTLS\r\n"}},
                                   {{"read", 1}},
                                   {{"send", "220 go\r\n"}},
                                   {{"tls", true}},
                                   {{"read", 1}},
                                   {{"send", "250 hi\r\n"}},
                                   {{"read", 1}},
                                   {{"send", "250 ok\r\n"}},
                                   {{"read", 1}},
                                   {{"send", "250 ok\r\n"}},
                                   {{"read", 1}},
                                   {{"send", "354 go\r\n"}},
                                   {{"read", 1}}});
  test::ScriptedSmtp peer(Json::array({secure}));
  MailSettings s = test::peer_mail_settings(peer.port());
  // The script has no step for a sign-in, so the client must go straight from EHLO to the sender.
  s.username.reset();
  MailSetup setup = setup_for(s);
  queue(2, "a@example.com");
  ASSERT_TRUE(pass(&setup));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:queued:0:-", "2:queued:0:-"}));
  EXPECT_EQ(log.named("mail.unavailable").size(), 1u);
}

// Waits up to 20 s for the peer's second EHLO (the one over TLS): the claim has been made.
bool wait_for_secure_ehlo(const test::SmtpPeer& peer) {
  for (int i = 0; i < 2000 && peer.ehlo().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Looks once more after the loop, so an EHLO that arrives during the last sleep still counts.
  return peer.ehlo().size() >= 2;
}

TEST_F(OutboxTest, ATerminatedDatabaseSessionEndsOnlyThatPass) {
  test::SmtpPeer peer;
  MailSetup setup = setup_for(test::peer_mail_settings(peer.port()));
  queue(1, "slow@example.com");
  queue(1, "a@example.com");
  // The pass runs on a pooled connection, because the test ends that session and still needs c for
  // its own queries.
  auto pool = make_pg_pool(db.config(), 60s, 2);
  auto lent = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(lent);
  // Asked over the lent connection itself, since pg_backend_pid() names the backend of the session
  // that calls it.
  const std::string pid = [&] {
    auto r = simple_query(lent->connection(), "SELECT pg_backend_pid()");
    return r ? r->rows[0][0].value_or("") : "";
  }();
  PgResult<void> first;
  // On its own thread, so the test can cut the database session while the pass is busy with the
  // mail server.
  std::thread passing([&] { first = run_outbox(state, lent->connection(), &setup, log); });
  ASSERT_TRUE(wait_for_secure_ehlo(peer));
  sql("SELECT pg_terminate_backend(" + pid + ")");
  // first is written by that thread and may be read only after the join.
  passing.join();
  EXPECT_FALSE(first);
  lent->return_pooled_connection();
  // The claimed rows wait their 10 minutes; once due, the next pass sends them.
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE status = 'queued' AND attempts = 1 AND "
                "next_try > now() + interval '9 minutes'"),
            "2");
  make_due();
  auto again = get_pooled_connection(pool, 5s);
  ASSERT_TRUE(again);
  // The state used by the failed pass and the same pool both have to be usable again.
  ASSERT_TRUE(run_outbox(state, again->connection(), &setup, log));
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE status = 'sent'"), "2");
}

TEST_F(OutboxTest, AProcessStoppedBetweenClaimAndUpdate) {
  test::SmtpPeer peer;
  MailSetup setup = setup_for(test::peer_mail_settings(peer.port()));
  queue(3, "slow@example.com");
  // Taken before the claim; together with now() at the check it encloses the unknown moment of the
  // claim.
  const std::string before = one("SELECT now()");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens its own connection, as two processes talking over one inherited session would
  // mix up its protocol. It leaves through _exit, so it doesn't run the parent's fixture clean-up
  // or the remaining tests.
  if (child == 0) {
    auto own = open_connection(db.config());
    OutboxPoolState s;
    CaptureLog l;
    if (own) (void)run_outbox(s, *own, &setup, l);
    ::_exit(0);
  }
  // Kept in a variable and asserted only after the kill and the wait, so that a failure doesn't
  // leave the child running.
  const bool claimed = wait_for_secure_ehlo(peer);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(claimed);
  // The rows are still queued, with the attempt counted. A process that dies thus delays its batch
  // by 10 minutes but doesn't lose it.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:queued:1:-", "2:queued:1:-", "3:queued:1:-"}));
  EXPECT_EQ(one("SELECT bool_and(next_try BETWEEN '" + before +
                "'::timestamptz + interval '10 minutes' AND "
                "now() + interval '10 minutes') FROM qv_outbox"),
            "t");
}

TEST_F(OutboxTest, TwoProcessesSendEachRowOnce) {
  test::SmtpPeer peer;
  MailSetup setup = setup_for(test::peer_mail_settings(peer.port()), 100000);
  queue(200, "a@example.com");
  std::vector<pid_t> children;
  for (int n = 0; n < 2; ++n) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto own = open_connection(db.config());
      if (!own) ::_exit(2);
      OutboxPoolState s;
      CaptureLog l;
      // At 20 rows a pass the 200 rows take at least 10 passes between the two processes; 100 is
      // only a stop against an endless loop.
      for (int i = 0; i < 100; ++i) {
        // The exit codes tell the causes apart: 2 for no connection, 3 for a failed pass, 4 for
        // rows still due after 100 passes.
        if (!run_outbox(s, *own, &setup, l)) ::_exit(3);
        // Rows claimed by the other process have a next_try in the future and don't count, so a
        // process may leave while its sibling is still sending.
        auto left = simple_query(
            *own, "SELECT count(*) FROM qv_outbox WHERE status = 'queued' AND next_try <= now()");
        if (!left || left->rows[0][0] == "0") ::_exit(0);
      }
      ::_exit(4);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // WEXITSTATUS has a meaning only if the child exited by itself, hence the order of the two
    // checks.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // attempts = 1 shows that no row was claimed twice; the peer's messages below show that none was
  // delivered twice.
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE status = 'sent' AND attempts = 1"), "200");
  std::map<std::string, int> seen;
  for (const auto& m : peer.messages()) {
    const std::string data = m["data"];
    // 11 is the length of "\r\nSubject: ", so the text starts right after the header's name. The
    // subjects "row 1" to "row 200" are distinct and identify the rows.
    const auto at = data.find("\r\nSubject: ") + 11;
    ++seen[data.substr(at, data.find("\r\n", at) - at)];
  }
  EXPECT_EQ(seen.size(), 200u);
  for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << subject;
}

TEST_F(OutboxTest, TheThreadsWaitsAndItsPools) {
  queue(2, "a@example.com", "created = now() - interval '25 hours'");
  auto registry = std::make_shared<RegisteredPools>();
  ConnectConfig nowhere = db.config();
  nowhere.port = closed_port();
  // The unreachable pool comes first, so the second is served only if a failure moves the thread
  // on to the next pool.
  registry->pools = {make_pg_pool(nowhere, 60s, 1), make_pg_pool(db.config(), 60s, 1)};
  auto events = std::make_shared<CaptureLog>();
  for (const bool with_setup : {false, true}) {
    std::vector<std::chrono::milliseconds> waits;
    MailThreadTimings t;
    // Replaces the real wait: it notes the length and returns at once. True on the third call ends
    // the thread's loop, so each round makes two passes.
    t.wait = [&](const StopFlag&, std::chrono::milliseconds d) {
      waits.push_back(d);
      return waits.size() == 3;
    };
    StopFlag stop;
    std::optional<MailSetup> setup;
    if (with_setup) setup = setup_for(test::peer_mail_settings(closed_port()));
    mail_thread(registry, setup, events, stop, t);
    // The first wait is 3 seconds either way. After that it is 15 seconds with mail settings, and
    // 10 minutes without, when there is only expiry and clean-up to do.
    const auto interval = with_setup ? 15000ms : 600000ms;
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{3000ms, interval, interval}));
  }
  // The unreachable pool was skipped without a word; the other one's rows expired.
  ASSERT_EQ(events->named("mail.expired").size(), 1u);
  // Only the very first pass found rows to expire. The later ones had nothing due, so even the
  // closed mail port in the second round gave no event.
  EXPECT_EQ(events->size(), 1u);
  EXPECT_EQ(one("SELECT count(*) FROM qv_outbox WHERE status = 'expired'"), "2");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(MailStart, SetupAtNodeStartAndTheThread) {
  CaptureLog log;
  // No settings means no mail and isn't an error; the count of one event below confirms that this
  // call logged nothing.
  EXPECT_FALSE(make_mail_setup(std::nullopt, log));
  MailSettings s = test::peer_mail_settings(25);
  // A certificate file that can't be read is found when the setup is made, not at the first
  // message.
  s.ca = "/nonexistent/mail-ca.pem";
  EXPECT_FALSE(make_mail_setup(s, log));
  const auto events = log.named("mail.unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::error);
  EXPECT_TRUE(events[0].msg.starts_with("mail can't start: ")) << events[0].msg;
  EXPECT_NE(events[0].msg.find("/nonexistent/mail-ca.pem"), std::string::npos);
  // The same settings without the file succeed, so the path alone caused the failure.
  s.ca.reset();
  EXPECT_TRUE(make_mail_setup(s, log));

  // A stop before the first pass ends the thread at its first wait.
  auto stop = std::make_shared<StopFlag>();
  // Set before the thread starts, so the result doesn't depend on which of the two is quicker.
  stop->set();
  auto thread = start_mail_thread(std::make_shared<RegisteredPools>(), std::nullopt,
                                  std::make_shared<CaptureLog>(), stop);
  ASSERT_TRUE(thread);
  // The future allows a limit of 5 seconds on the thread's end, which join() can't have.
  EXPECT_EQ(thread->ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  thread->thread.join();
}

}  // namespace
}  // namespace qv
