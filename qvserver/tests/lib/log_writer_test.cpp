/*
 * Checks how log records reach their files, mostly by calling the writer directly on the test's
 * own thread. The fixture builds a writer over a temporary folder and a settable clock. Each
 * record goes in through write(), flush_all() puts it on disk, and the files are then read back
 * and compared by name, size and content. Later tests drive the channel and the writer loop, then
 * provoke real write failures with a file size limit, a full tmpfs and a read-only one. The shared
 * rules are that a lost record still leaves the queued count and that no file holds half a line.
 */
#include "qvserver/src/lib/log_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "qvserver/src/lib/log_files.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/tests/lib/support/log_test_support.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using test::list_files;
using test::read_log_lines;
using test::unix_ms;
using testing::ElementsAre;

const LogRoute node_route{};
const LogRoute audit_route{LogRoute::Kind::audit, ""};
// An empty host stands for the access file at the top of the log folder; a named one gets its own
// folder under hosts/.
LogRoute access_route(std::string host) { return {LogRoute::Kind::access, std::move(host)}; }

// A JSON line of exactly `len` bytes.
std::string json_line(std::size_t len, char fill = 'x') {
  // The frame takes 6 + 2 bytes, so `len` must be at least 8: a smaller one would wrap the
  // unsigned subtraction below. json_line(10) holds two fill characters. On disk a line takes one
  // byte more, for its line feed.
  const std::string head = R"({"p":")";
  const std::string tail = R"("})";
  return head + std::string(len - head.size() - tail.size(), fill) + tail;
}

// Throws when the file doesn't exist, so a part that was never made fails the test too.
std::uint64_t size_of(const fs::path& p) { return fs::file_size(p); }

class LogWriterTest : public testing::Test {
 protected:
  LogWriter make(std::uint64_t limit = 1048576, std::uint32_t retain_days = 30) {
    LogSettings s;
    s.folder = dir.path();
    s.max_bytes = limit;
    s.retain_days = retain_days;
    return make_log_writer(s, "node-1", clock.as_log_clock());
  }
  // Counts the record in before handing it over, as the writer counts it down again. Tests expect
  // `queued` back at 0 after flush_all(), for lost records too.
  void write(LogWriter& w, const std::string& date, std::string line, LogRoute route = {}) {
    queued.fetch_add(1);
    write_log_line(w, LogRecord{date, std::move(line), std::move(route)}, queued);
  }
  fs::path file(const std::string& rel) const { return dir.path() / rel; }

  test::TempFolder dir;
  // Noon UTC on the date most records carry. A record's date is passed separately and picks the
  // file, while the clock sets the pruning cut-off, so a test can move one without the other.
  test::TestClock clock{unix_ms(2024, 5, 1, 12)};
  std::atomic<std::uint64_t> queued{0};
};

TEST(LogFileNames, Templates) {
  // Part 0 has no number in its name; later parts put theirs before the extension.
  EXPECT_EQ(log_file_name("node", "2024-05-01", 0), "node-2024-05-01.jsonl");
  EXPECT_EQ(log_file_name("access", "2024-05-01", 12), "access-2024-05-01.12.jsonl");
  EXPECT_EQ(log_file_path("/l", access_route("shop"), "2024-05-01", 0),
            fs::path("/l/hosts/shop/access-2024-05-01.jsonl"));
  EXPECT_EQ(log_file_path("/l", access_route(""), "2024-05-01", 0), fs::path("/l/access-2024-05-01.jsonl"));
  EXPECT_EQ(log_file_path("/l", audit_route, "2024-05-01", 3), fs::path("/l/audit-2024-05-01.3.jsonl"));
}

TEST_F(LogWriterTest, RoutesByKindHostAndDate) {
  LogWriter w = make();
  write(w, "2024-05-01", R"({"n":1})");
  write(w, "2024-05-01", R"({"a":1})", audit_route);
  write(w, "2024-05-01", R"({"s":1})", access_route("shop"));
  write(w, "2024-05-01", R"({"x":1})", access_route(""));
  write(w, "2024-05-01", R"({"n":2})");
  // Only the date differs from the first record, and that alone starts another file.
  write(w, "2024-05-02", R"({"n":3})");
  w.flush_all();
  EXPECT_EQ(queued.load(), 0u);
  EXPECT_THAT(list_files(dir.path()),
              ElementsAre("access-2024-05-01.jsonl", "audit-2024-05-01.jsonl", "hosts/shop/access-2024-05-01.jsonl",
                          "node-2024-05-01.jsonl", "node-2024-05-02.jsonl"));
  EXPECT_THAT(read_log_lines(file("node-2024-05-01.jsonl")), ElementsAre(R"({"n":1})", R"({"n":2})"));
  EXPECT_THAT(read_log_lines(file("hosts/shop/access-2024-05-01.jsonl")), ElementsAre(R"({"s":1})"));
  EXPECT_THAT(read_log_lines(file("access-2024-05-01.jsonl")), ElementsAre(R"({"x":1})"));
  EXPECT_THAT(read_log_lines(file("node-2024-05-02.jsonl")), ElementsAre(R"({"n":3})"));
}

TEST_F(LogWriterTest, IdleAccessFilesCloseAndOpenAgainAtTheirNextLine) {
  LogWriter w = make();
  write(w, "2024-05-01", R"({"s":1})", access_route("shop"));
  write(w, "2024-05-01", R"({"b":1})", access_route("blog"));
  write(w, "2024-05-01", R"({"n":1})");
  // Taken after the writes, so no file was last used later than this. Idle time is then simulated
  // by passing a later time instead of sleeping.
  const auto now = std::chrono::steady_clock::now();
  close_idle_access_files(w, now);
  EXPECT_EQ(w.open_files.size(), 3u);  // not idle yet
  close_idle_access_files(w, now + w.access_idle + std::chrono::seconds(1));
  ASSERT_EQ(w.open_files.size(), 1u);  // the node's own file stays open
  EXPECT_TRUE(w.open_files.contains(node_route));
  // Read without flush_all(): closing the idle file must itself have put its line on disk.
  EXPECT_THAT(read_log_lines(file("hosts/shop/access-2024-05-01.jsonl")), ElementsAre(R"({"s":1})"));
  write(w, "2024-05-01", R"({"s":2})", access_route("shop"));
  w.flush_all();
  // The node's file and shop's, opened again; blog has had no new line and stays closed.
  EXPECT_EQ(w.open_files.size(), 2u);
  EXPECT_THAT(read_log_lines(file("hosts/shop/access-2024-05-01.jsonl")), ElementsAre(R"({"s":1})", R"({"s":2})"));
}

TEST_F(LogWriterTest, PartsPastTheLimitAndResumeAfterRestart) {
  const std::string d = "2024-05-01";
  const fs::path p0 = file("node-2024-05-01.jsonl");
  const fs::path p1 = file("node-2024-05-01.1.jsonl");
  {
    std::ofstream out(p0, std::ios::binary);
    // 1047 lines of 999 + 1 bytes make 1,047,000, which leaves 1,576 bytes below the limit of
    // 1,048,576.
    for (int i = 0; i < 1047; ++i) out << json_line(999) << '\n';
  }
  ASSERT_EQ(size_of(p0), 1047000u);
  {
    LogWriter w = make(1048576);
    write(w, d, json_line(999));   // fits: the file reaches 1,048,000 bytes
    write(w, d, json_line(1000));  // 1,048,000 + 1,001 is past the limit: next part
    w.flush_all();
    EXPECT_EQ(size_of(p0), 1048000u);
    EXPECT_EQ(size_of(p1), 1001u);
  }
  {
    // After a restart the first part is below the limit again: it takes one more line whole.
    LogWriter w = make(1048576);
    // The size found at opening, 1,048,000, is below the limit, so this line goes in and takes the
    // part to 1,049,001. The next one finds it past the limit and goes to part 1, which grows from
    // 1,001 to 2,002.
    write(w, d, json_line(1000));
    write(w, d, json_line(1000));
    w.flush_all();
    EXPECT_EQ(size_of(p0), 1049001u);
    EXPECT_EQ(size_of(p1), 2002u);
  }
  {
    // Now the first part is at the limit: writing resumes in part 1.
    LogWriter w = make(1048576);
    write(w, d, json_line(10));
    w.flush_all();
    EXPECT_EQ(size_of(p0), 1049001u);
    EXPECT_EQ(size_of(p1), 2013u);
  }
  // The prepared lines, then one line for each part from the first writer, two from the second and
  // one from the third.
  EXPECT_EQ(test::check_all_lines_parse(dir.path()), 1047u + 1 + 1 + 2 + 1);
}

TEST_F(LogWriterTest, LineLongerThanTheLimitIsWrittenWhole) {
  LogWriter w = make(100);
  // An empty part takes a line of any length, here 301 bytes against a limit of 100. The next two,
  // 21 bytes each, no longer fit there and share part 1.
  write(w, "2024-05-01", json_line(300));
  write(w, "2024-05-01", json_line(20));
  write(w, "2024-05-01", json_line(20));
  w.flush_all();
  EXPECT_EQ(size_of(file("node-2024-05-01.jsonl")), 301u);
  EXPECT_EQ(size_of(file("node-2024-05-01.1.jsonl")), 42u);
  EXPECT_EQ(test::check_all_lines_parse(dir.path()), 3u);
}

// A file is removed only when its modification time is past the retention and both its name and
// its folder fit the log's patterns. The date in the name doesn't count: audit-x.jsonl has none
// and still goes.
TEST_F(LogWriterTest, PruningAtTheFirstRecordAndAtEachChangeOfDate) {
  const auto now = clock.now();
  const auto old = now - hours(24 * 31);
  const auto recent = now - hours(24 * 29);
  fs::create_directories(file("hosts/shop/sub"));
  // The first six names are to be removed. The others are just as old but must stay, for a wrong
  // ending or prefix, an empty middle part, a name that isn't valid UTF-8, or a folder that is not
  // the top one or a host's own.
  const char* old_names[] = {"hosts/shop/access-2024-03-01.jsonl", "node-2024-03-01.jsonl", "audit-x.jsonl",
                             "access-2024-03-01.2.jsonl", "process-shop.log", "worker-shop-2024-03-01.log",
                             "notes.txt", "node-2024-01-01.log", "hosts/shop/notes.txt",
                             "hosts/shop/sub/node-a.jsonl", "node-\xff.jsonl", "hosts/node-b.jsonl",
                             "xnode-c.jsonl", "process-.txt", "worker-shop.txt"};
  for (const char* n : old_names) {
    std::ofstream(file(n)) << "{}\n";
    // Set after the temporary stream has closed, since writing the content would move the time to
    // the present again.
    test::set_mtime(file(n), old);
  }
  std::ofstream(file("audit-2024-04-02.jsonl")) << "{}\n";
  test::set_mtime(file("audit-2024-04-02.jsonl"), recent);

  LogWriter w = make(1048576, 30);
  // Making the writer prunes nothing that this test relies on; the check comes after the first
  // record, which also makes node-2024-05-01.jsonl.
  write(w, "2024-05-01", "{}");
  const std::vector<std::string> kept = {"audit-2024-04-02.jsonl", "hosts/node-b.jsonl",
                                         "hosts/shop/notes.txt", "hosts/shop/sub/node-a.jsonl",
                                         "node-2024-01-01.log", "node-2024-05-01.jsonl", "node-\xff.jsonl",
                                         "notes.txt", "process-.txt", "worker-shop.txt", "xnode-c.jsonl"};
  EXPECT_EQ(list_files(dir.path()), kept);

  // Same date: no pruning. A later change of date prunes again (the cut-off follows the clock).
  std::ofstream(file("node-2024-03-02.jsonl")) << "{}\n";
  test::set_mtime(file("node-2024-03-02.jsonl"), old);
  write(w, "2024-05-01", "{}");
  EXPECT_TRUE(fs::exists(file("node-2024-03-02.jsonl")));
  // The clock is now at May 3, which puts the cut-off at April 3 and the audit file of April 2
  // behind it.
  clock.advance(hours(48));
  write(w, "2024-05-02", "{}");
  EXPECT_FALSE(fs::exists(file("node-2024-03-02.jsonl")));
  EXPECT_FALSE(fs::exists(file("audit-2024-04-02.jsonl")));  // 31 days old by now
}

TEST_F(LogWriterTest, RetentionReachingBefore1970KeepsEverything) {
  clock.set_ms(unix_ms(1970, 1, 5));
  std::ofstream(file("node-1970-01-01.jsonl")) << "{}\n";
  test::set_mtime(file("node-1970-01-01.jsonl"), std::chrono::system_clock::time_point{});
  // Ten years back from January 1970 gives a cut-off before the epoch. It must stay a negative
  // time: wrapped to a large positive one, it would make every file look old.
  LogWriter w = make(1048576, 3650);
  write(w, "1970-01-05", "{}");
  EXPECT_TRUE(fs::exists(file("node-1970-01-01.jsonl")));
}

TEST_F(LogWriterTest, RecordsOfTheDayBeforeArrivingLateLandInTheirOwnFile) {
  LogWriter w = make();
  write(w, "2024-05-02", R"({"i":1})");
  std::ofstream(file("node-2024-01-01.jsonl")) << "{}\n";
  test::set_mtime(file("node-2024-01-01.jsonl"), clock.now() - hours(24 * 40));
  write(w, "2024-05-01", R"({"i":2})");  // the date goes back: prunes once more
  EXPECT_FALSE(fs::exists(file("node-2024-01-01.jsonl")));
  write(w, "2024-05-02", R"({"i":3})");
  // The dates alternate, so each return to a date must append to its file and not start it afresh.
  write(w, "2024-05-01", R"({"i":4})");
  w.flush_all();
  EXPECT_THAT(read_log_lines(file("node-2024-05-02.jsonl")), ElementsAre(R"({"i":1})", R"({"i":3})"));
  EXPECT_THAT(read_log_lines(file("node-2024-05-01.jsonl")), ElementsAre(R"({"i":2})", R"({"i":4})"));
}

TEST_F(LogWriterTest, LoopWritesTheBatchThenReportsDroppedEvents) {
  LogChannel channel;
  LogCounters counters;
  LogWriter w = make();
  // Set by hand, because these records go straight into the channel and not through write().
  counters.queued = 2;
  ASSERT_TRUE(channel.try_send(LogRecord{"2024-05-01", R"({"i":1})", {}}));
  ASSERT_TRUE(channel.try_send(LogRecord{"2024-05-01", R"({"i":2})", audit_route}));
  counters.dropped = 5;
  channel.close();
  // A closed channel refuses new records but keeps the two it already holds.
  EXPECT_FALSE(channel.try_send(LogRecord{"2024-05-01", "{}", {}}));
  // Returns because the channel is closed, so it can run on this thread. It writes the batch
  // first, then turns the dropped count into a warning in the node's file and sets it back to 0.
  log_writer_loop(channel, w, counters);
  EXPECT_EQ(counters.queued.load(), 0u);
  EXPECT_EQ(counters.dropped.load(), 0u);
  EXPECT_TRUE(w.open_files.empty());
  EXPECT_THAT(read_log_lines(file("node-2024-05-01.jsonl")),
              ElementsAre(R"({"i":1})",
                          R"({"ts":"2024-05-01T12:00:00.000Z","level":"warn","node":"node-1","event":"log.dropped",)"
                          R"("msg":"5 log events were dropped because logging fell behind","fields":{"count":5}})"));
  EXPECT_THAT(read_log_lines(file("audit-2024-05-01.jsonl")), ElementsAre(R"({"i":2})"));
}

// The writer's pause between batches ends at the close (not after its time), and what was sent
// meanwhile is still taken before the channel reports closed and empty.
TEST(LogChannelTest, LingerEndsAtTheCloseAndKeepsWhatWasSent) {
  LogChannel channel;
  std::thread closer([&] {
    EXPECT_TRUE(channel.try_send(LogRecord{"2024-05-01", R"({"i":1})", {}}));
    channel.close();
  });
  // Nothing orders the two threads, so the close may come before or during this call; both must
  // end it at once. If the close were missed, the test would hang for an hour.
  channel.linger(hours(1));
  closer.join();
  std::vector<LogRecord> out;
  ASSERT_TRUE(channel.receive_all(out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].line, R"({"i":1})");
  // False means closed and empty, which is what ends a reader's loop.
  EXPECT_FALSE(channel.receive_all(out));
}

TEST_F(LogWriterTest, UnopenableFileLosesOnlyThatRecord) {
  LogWriter w = make();
  fs::create_directories(file("hosts"));
  std::ofstream(file("hosts/shop")) << "not a folder";  // the host's folder can't be made
  write(w, "2024-05-01", R"({"i":1})", access_route("shop"));
  write(w, "2024-05-01", R"({"i":2})");
  w.flush_all();
  // The lost record is counted down like a written one; otherwise the count would never return to
  // 0.
  EXPECT_EQ(queued.load(), 0u);
  EXPECT_THAT(read_log_lines(file("node-2024-05-01.jsonl")), ElementsAre(R"({"i":2})"));
}

// A write cut short by the file size limit must not leave half a line behind.
TEST_F(LogWriterTest, FailedWritesNeverLeaveHalfALine) {
  LogWriter w = make();
  write(w, "2024-05-01", json_line(100));
  w.flush_all();
  const fs::path p = file("node-2024-05-01.jsonl");
  ASSERT_EQ(size_of(p), 101u);

  struct sigaction ignore {}, previous {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that the
  // writer can handle, so this must come before the limit is lowered.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Only the soft limit changes, so it can be raised again without privileges. It holds for the
  // whole process and is put back before the checks.
  small.rlim_cur = 5000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 200; ++i) {
    // 200 lines of 151 to 157 bytes come to about 30 KB, far past 5000, and the varying lengths
    // keep the limit from falling neatly between lines.
    write(w, "2024-05-01", json_line(150 + static_cast<std::size_t>(i % 7)));
    if (i % 10 == 9) w.flush_all();
  }
  w.flush_all();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  const auto cut = size_of(p);
  EXPECT_LE(cut, 5000u);
  write(w, "2024-05-01", R"({"after":true})");
  w.flush_all();
  const auto lines = read_log_lines(p);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), R"({"after":true})");
  // The new line is 14 bytes and a line feed, added right after the last whole line.
  EXPECT_EQ(size_of(p), cut + 15);
}

// Root only: a real full file system and a read-only one.
class TmpfsTest : public LogWriterTest {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown(), which is why `mounted` is set only once the mount has
    // succeeded.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mnt = dir.path() / "mnt";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs not available";
    mounted = true;
  }
  void TearDown() override {
    // Detaching works even while files on the mount are open. It comes before `dir` is destroyed,
    // which then removes the bare mount point.
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
  }
  LogWriter make_on_mount() {
    LogSettings s;
    s.folder = mnt / "logs";
    return make_log_writer(s, "node-1", clock.as_log_clock());
  }
  fs::path mnt;
  bool mounted = false;
};

TEST_F(TmpfsTest, FullFileSystemKeepsWholeLines) {
  LogWriter w = make_on_mount();
  for (int i = 0; i < 2000; ++i) {
    // Lines average 104 bytes with their line feed, so 2000 of them need about 208 KB and some 630
    // at most fit into 64 KB.
    write(w, "2024-05-01", json_line(97 + static_cast<std::size_t>(i % 13)));
    if (i % 50 == 49) w.flush_all();
  }
  write(w, "2024-05-01", R"({"i":1})", audit_route);
  w.flush_all();
  EXPECT_EQ(queued.load(), 0u);
  const auto n = test::check_all_lines_parse(mnt / "logs");
  EXPECT_GT(n, 100u);
  EXPECT_LT(n, 2000u);
}

TEST_F(TmpfsTest, ReadOnlyFileSystemLosesRecordsQuietly) {
  {
    LogWriter w = make_on_mount();
    // The inner block closes this writer's file, as a mount can't turn read-only while a file on
    // it is open for writing.
    write(w, "2024-05-01", R"({"i":1})");
  }
  // Must come before the remount, after which the time can't be changed.
  test::set_mtime(mnt / "logs/node-2024-05-01.jsonl", clock.now() - hours(24 * 400));
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
  LogWriter w = make_on_mount();
  write(w, "2024-05-01", R"({"i":2})");               // prune fails, the file can't be opened
  write(w, "2024-05-01", R"({"i":3})", audit_route);
  write(w, "2024-05-02", R"({"i":4})", access_route("shop"));  // nor its folder made
  w.flush_all();
  EXPECT_EQ(queued.load(), 0u);
  EXPECT_THAT(read_log_lines(mnt / "logs/node-2024-05-01.jsonl"), ElementsAre(R"({"i":1})"));
  EXPECT_THAT(list_files(mnt / "logs"), ElementsAre("node-2024-05-01.jsonl"));
}

// The whole log on a full file system: callers go on, the writer survives, and once there is
// room again the later events are written whole.
TEST_F(TmpfsTest, FileLogOutlivesAFullFolder) {
  {
    std::ofstream ballast(mnt / "ballast", std::ios::binary);
    const std::string block(4096, 'b');
    // Writes blocks until one fails, which leaves the mount full before the logger starts.
    while (ballast.write(block.data(), block.size())) {
    }
  }
  LogSettings s;
  s.folder = mnt / "logs";
  auto started = start_logger(s, "n", false, clock.as_log_clock());
  ASSERT_TRUE(started.has_value()) << started.error().one_line();
  auto log = *started;
  LogEvent e;
  e.level = LogLevel::warn;
  e.event = "lost";
  e.msg = std::string(200, 'x');
  for (int i = 0; i < 3000; ++i) log->event(e);
  // Wait (bounded) until the writer has taken them all, then make room.
  for (int i = 0; i < 200 && !fs::exists(mnt / "logs/node-2024-05-01.jsonl"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file's existence shows only that the writer has begun, so this gives it time to work
  // through the rest while the mount is still full.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove(mnt / "ballast");
  e.event = "kept";
  for (int i = 0; i < 20; ++i) log->event(e);
  // Stopping comes before the file is read, so that the last events are on disk.
  log->stop();
  std::size_t kept = 0;
  for (const auto& l : read_log_lines(mnt / "logs/node-2024-05-01.jsonl")) {
    // How many "lost" events got through depends on timing, so only the later ones are counted.
    if (Json::parse(l)["event"] == "kept") ++kept;
  }
  EXPECT_EQ(kept, 20u);
}

}  // namespace
}  // namespace qv
