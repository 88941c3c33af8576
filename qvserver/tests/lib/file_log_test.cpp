/*
 * Runs a FileLog on a temporary folder with a clock the test moves by hand, then checks which
 * events were kept, which file each went to and what was echoed to standard error. The fixture
 * starts the log and gives the paths of its files; the tests feed it events and compare the JSON
 * lines read back. Tests that read files first stop the log or drop its last reference, since
 * lines may still be queued until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/tests/lib/support/log_test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_log_lines;
using test::unix_ms;
using testing::ElementsAre;

LogEvent ev(LogLevel level, std::string name, std::string msg, std::string host = "") {
  LogEvent e;
  e.level = level;
  e.event = std::move(name);
  e.msg = std::move(msg);
  e.host = std::move(host);
  return e;
}

// Parsing also checks the line: one that isn't valid JSON throws and fails the test.
std::string event_of(const std::string& line) { return Json::parse(line)["event"].get<std::string>(); }

class FileLogTest : public testing::Test {
 protected:
  std::shared_ptr<FileLog> start(LogLevel level, bool echo) {
    LogSettings s;
    // Neither "logs" nor "deeper" exists yet, so starting has to create both levels.
    s.folder = dir.path() / "logs" / "deeper";
    s.level = level;
    auto log = start_logger(s, "node-7", echo, clock.as_log_clock());
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().one_line());
    // ASSERT can't be used in a function that returns a value, so a failed start gives null and
    // each caller asserts on the pointer before using it.
    return log ? *log : nullptr;
  }
  fs::path file(const std::string& rel) const { return dir.path() / "logs" / "deeper" / rel; }
  std::vector<std::string> events_in(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& l : read_log_lines(file(rel))) out.push_back(event_of(l));
    return out;
  }

  test::TempFolder dir;
  // Half a second before midnight UTC, so advancing one second gives 00:00:00.500 on the next day.
  test::TestClock clock{unix_ms(2024, 5, 1, 23, 59, 59, 500)};
};

TEST_F(FileLogTest, LevelFilterEchoAndRouting) {
  auto log = start(LogLevel::error, true);
  ASSERT_TRUE(log);
  AccessEntry hit;
  hit.host = "shop";
  hit.client_ip = "127.0.0.1";
  hit.method = "GET";
  hit.path = "/";
  hit.status = 200;
  testing::internal::CaptureStderr();
  log->request_completed(hit);                                       // info, always kept, never echoed
  // With no host the entry goes to the access file at the top of the log folder, not to one under
  // hosts/.
  hit.host = "";
  log->request_completed(hit);
  // The prefix "admin." with its dot sends an event to the audit file even below the log's level;
  // "admin" and "administrator.x" don't match and face the level filter.
  log->event(ev(LogLevel::debug, "admin.login", "someone logged in"));  // kept, not echoed (debug)
  log->event(ev(LogLevel::info, "admin.role", "role changed", "shop"));  // kept and echoed
  log->event(ev(LogLevel::info, "admin", "no dot: ordinary"));          // below error: gone
  log->event(ev(LogLevel::warn, "administrator.x", "ordinary too"));    // gone
  log->event(ev(LogLevel::error, "administrator.x", "kept"));           // node file
  log->event(ev(LogLevel::fatal, "y", "with host", "h"));
  log->message("a plain message");                                   // info: gone
  clock.advance(std::chrono::seconds(1));                            // next day
  log->event(ev(LogLevel::error, "z", "tomorrow"));
  stop_logger(*log);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[shop] role changed\nkept\n[h] with host\ntomorrow\n");

  // A file exists only for a day that had a line for it: just "z" came after midnight, so neither
  // access nor audit has a 2024-05-02 file.
  EXPECT_THAT(test::list_files(dir.path() / "logs" / "deeper"),
              ElementsAre("access-2024-05-01.jsonl", "audit-2024-05-01.jsonl",
                          "hosts/shop/access-2024-05-01.jsonl", "node-2024-05-01.jsonl", "node-2024-05-02.jsonl"));
  EXPECT_THAT(events_in("hosts/shop/access-2024-05-01.jsonl"), ElementsAre("request.completed"));
  EXPECT_THAT(events_in("access-2024-05-01.jsonl"), ElementsAre("request.completed"));
  EXPECT_THAT(events_in("audit-2024-05-01.jsonl"), ElementsAre("admin.login", "admin.role"));
  EXPECT_THAT(events_in("node-2024-05-01.jsonl"), ElementsAre("administrator.x", "y"));
  EXPECT_THAT(read_log_lines(file("node-2024-05-02.jsonl")),
              ElementsAre(R"({"ts":"2024-05-02T00:00:00.500Z","level":"error","node":"node-7","event":"z","msg":"tomorrow"})"));
  const auto access = read_log_lines(file("access-2024-05-01.jsonl"));
  EXPECT_EQ(access[0],
            R"({"ts":"2024-05-01T23:59:59.500Z","level":"info","node":"node-7","event":"request.completed",)"
            R"("msg":"127.0.0.1 GET / 200 0B 0ms","fields":{"bytes":0,"method":"GET","ms":0,"path":"/",)"
            R"("peer":"127.0.0.1","status":200,"tls":false}})");
}

TEST_F(FileLogTest, MessageAtInfoAndNoEchoWhenOff) {
  auto log = start(LogLevel::info, false);
  ASSERT_TRUE(log);
  testing::internal::CaptureStderr();
  log->message("hello");
  log->event(ev(LogLevel::debug, "d", "below"));
  log->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(read_log_lines(file("node-2024-05-01.jsonl")),
              ElementsAre(R"({"ts":"2024-05-01T23:59:59.500Z","level":"info","node":"node-7","event":"message","msg":"hello"})"));
}

TEST_F(FileLogTest, StopDrainsEverythingAndLaterEventsAreDiscarded) {
  auto log = start(LogLevel::trace, false);
  ASSERT_TRUE(log);
  // Far more events than the writer is likely to have written when stop() is called, so the count
  // and the last message show that the queue was drained in order.
  for (int i = 0; i < 5000; ++i) log->event(ev(LogLevel::info, "n", std::to_string(i)));
  log->stop();
  const auto lines = read_log_lines(file("node-2024-05-01.jsonl"));
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(Json::parse(lines[4999])["msg"], "4999");
  log->event(ev(LogLevel::fatal, "n", "after stop"));
  log->request_completed(AccessEntry{});
  log->stop();  // again: nothing happens
  EXPECT_EQ(read_log_lines(file("node-2024-05-01.jsonl")).size(), 5000u);
  // No request was logged before the stop, so a late one that got through would have created this
  // file.
  EXPECT_FALSE(fs::exists(file("access-2024-05-01.jsonl")));
}

TEST_F(FileLogTest, DroppingTheLastReferenceStopsAndFlushes) {
  {
    auto log = start(LogLevel::info, false);
    ASSERT_TRUE(log);
    HostLog host("shop", log);
    host.message("from the host");
  }
  // Nothing called stop(): the end of the block released both log and host. at(0) throws if no
  // line was flushed.
  EXPECT_EQ(Json::parse(read_log_lines(file("node-2024-05-01.jsonl")).at(0))["host"], "shop");
}

TEST_F(FileLogTest, StartFailsWhenTheFolderCantBeMade) {
  // The temporary stream closes at the end of this statement, leaving a regular file named "logs",
  // under which no folder can be made.
  std::ofstream(dir.path() / "logs") << "a file in the way";
  LogSettings s;
  s.folder = dir.path() / "logs" / "deeper";
  auto log = start_logger(s, "n", false);
  ASSERT_FALSE(log.has_value());
  EXPECT_THAT(log.error().one_line(), testing::StartsWith("creating the log folder "));
}

}  // namespace
}  // namespace qv
