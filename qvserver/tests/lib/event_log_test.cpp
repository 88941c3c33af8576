/*
 * Pins down the exact text that the event log produces, without log files or threads. The tests
 * build up from time stamps and level names to whole JSON lines, then to the event made from an
 * access entry, and last to the HostLog and ConsoleLog classes. Times are passed in as fixed
 * values, so whole lines can be compared byte for byte. HostLog is tested in front of a log that
 * only records, which shows what it passes on and through which call.
 */
#include "qvserver/src/lib/event_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/tests/lib/support/log_test_support.hpp"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using test::unix_ms;

// The clock counts from the Unix epoch, so at_ms(0) is 1970-01-01T00:00:00.000Z and negative
// values lie before it.
system_clock::time_point at_ms(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(FormatUtcTime, Table) {
  struct Case {
    std::int64_t ms;
    const char* date;
    const char* ts;
  };
  // Times before the epoch are held at the epoch: -1 gives 1970-01-01T00:00:00.000Z, not the last
  // millisecond of 1969. The year 2000 is a leap year and 2100 isn't, which checks both century
  // rules. 2262 is close to the end of what a 64-bit count of nanoseconds can hold.
  const Case cases[] = {
      {0, "1970-01-01", "1970-01-01T00:00:00.000Z"},
      {-1, "1970-01-01", "1970-01-01T00:00:00.000Z"},
      {-86400000LL * 400, "1970-01-01", "1970-01-01T00:00:00.000Z"},
      {unix_ms(2024, 5, 1, 13, 45, 7, 42), "2024-05-01", "2024-05-01T13:45:07.042Z"},
      {unix_ms(2000, 2, 29, 23, 59, 59, 999), "2000-02-29", "2000-02-29T23:59:59.999Z"},
      {unix_ms(2000, 3, 1), "2000-03-01", "2000-03-01T00:00:00.000Z"},
      {unix_ms(1999, 12, 31, 23, 59, 59, 0), "1999-12-31", "1999-12-31T23:59:59.000Z"},
      {unix_ms(2100, 2, 28, 12), "2100-02-28", "2100-02-28T12:00:00.000Z"},
      {unix_ms(2100, 3, 1), "2100-03-01", "2100-03-01T00:00:00.000Z"},
      {unix_ms(2262, 1, 2, 3, 4, 5, 6), "2262-01-02", "2262-01-02T03:04:05.006Z"},
  };
  for (const auto& c : cases) {
    const UtcTime t = format_utc_time(at_ms(c.ms));
    EXPECT_EQ(t.date, c.date) << c.ms;
    EXPECT_EQ(t.timestamp, c.ts) << c.ms;
  }
  // Sub-millisecond parts are truncated, not rounded.
  const auto t = system_clock::time_point(std::chrono::microseconds(1999));
  // 1999 microseconds are 1.999 ms: truncated they print as .001, rounded they would be .002.
  EXPECT_EQ(format_utc_time(t).timestamp, "1970-01-01T00:00:00.001Z");
}

TEST(LogLevel, NamesAndParse) {
  const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal"};
  // The casts tie each name to its number, so the enum's values have to run from 0 for trace to 5
  // for fatal. A level added in between shifts the later ones and needs a change here.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(log_level_name(static_cast<LogLevel>(i)), names[i]);
    EXPECT_EQ(parse_log_level(names[i]), static_cast<LogLevel>(i));
  }
  // Names match exactly: no other case, no longer form, no empty text.
  EXPECT_EQ(parse_log_level("INFO"), std::nullopt);
  EXPECT_EQ(parse_log_level("warning"), std::nullopt);
  EXPECT_EQ(parse_log_level(""), std::nullopt);
}

TEST(FormatLogLine, ByteExactForms) {
  const auto t = at_ms(unix_ms(2024, 5, 1, 13, 45, 7, 42));
  struct Case {
    LogEvent ev;
    const char* line;
  };
  LogEvent bare;
  bare.level = LogLevel::warn;
  bare.event = "x.y";
  bare.msg = "hello";
  LogEvent full = bare;
  full.host = "shop";
  full.req = "0190-abc";
  full.level = LogLevel::fatal;
  // The repeated "b" checks that the last value wins, and the order checks sorting: the line shows
  // "a":2 and then "b":3.
  full.fields = {{"b", Json(1)}, {"a", Json(2)}, {"b", Json(3)}};
  LogEvent req_only = bare;
  req_only.req = "r1";
  req_only.level = LogLevel::trace;
  LogEvent nested = bare;
  nested.level = LogLevel::debug;
  // Keys sort by byte value, so "B" comes before "a". Keys inside a nested object are sorted too,
  // "x" before "y", while array elements keep their order.
  nested.fields = {{"z", Json::parse(R"({"y":[1,"s"],"x":null})")}, {"B", Json("up")}, {"a", Json(1.5)}};
  LogEvent escapes = bare;
  escapes.level = LogLevel::error;
  // The NUL is appended as a character because a string literal turned into std::string would end
  // there. Control characters below 0x20 must come out escaped, while 0x7f and the two bytes of
  // the accented letter pass through unchanged.
  escapes.msg = std::string("q\" t\t u\x1f b\\ n\n r\r f\f bs\b nul") + '\0' + " \xc3\xa9 / \x7f";
  // Together the cases fix the key order ts, level, node, host, event, msg, req, fields. An empty
  // host, request ID or field list leaves its key out altogether.
  const Case cases[] = {
      {bare,
       R"({"ts":"2024-05-01T13:45:07.042Z","level":"warn","node":"n-1","event":"x.y","msg":"hello"})"},
      {full,
       R"({"ts":"2024-05-01T13:45:07.042Z","level":"fatal","node":"n-1","host":"shop","event":"x.y","msg":"hello","req":"0190-abc","fields":{"a":2,"b":3}})"},
      {req_only,
       R"({"ts":"2024-05-01T13:45:07.042Z","level":"trace","node":"n-1","event":"x.y","msg":"hello","req":"r1"})"},
      {nested,
       R"({"ts":"2024-05-01T13:45:07.042Z","level":"debug","node":"n-1","event":"x.y","msg":"hello","fields":{"B":"up","a":1.5,"z":{"x":null,"y":[1,"s"]}}})"},
      {escapes,
       "{\"ts\":\"2024-05-01T13:45:07.042Z\",\"level\":\"error\",\"node\":\"n-1\",\"event\":\"x.y\","
       "\"msg\":\"q\\\" t\\t u\\u001f b\\\\ n\\n r\\r f\\f bs\\b nul\\u0000 \xc3\xa9 / \x7f\"}"},
  };
  for (const auto& c : cases) {
    const std::string line = format_log_line(c.ev, t, "n-1");
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(Json::accept(line)) << line;
    // A line break in the message, as in `escapes`, must be escaped: a raw one would split the
    // record, and the log is read one line per record.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(FormatLogLine, NodeIdIsEscaped) {
  // The level isn't set here, so the expected "info" also checks the default level of an event.
  LogEvent ev;
  ev.event = "e";
  ev.msg = "m";
  EXPECT_EQ(format_log_line(ev, at_ms(0), "a\"b"),
            R"({"ts":"1970-01-01T00:00:00.000Z","level":"info","node":"a\"b","event":"e","msg":"m"})");
}

AccessEntry sample_entry() {
  AccessEntry e;
  // Just under 4 ms, so the expected "3ms" shows that elapsed time is cut down to whole
  // milliseconds.
  e.elapsed = std::chrono::microseconds(3999);
  e.host = "shop";
  e.request_id = "r1";
  e.method = "GET";
  e.path = "/index.html";
  e.bytes = 5120;
  e.status = 200;
  e.client_ip = "203.0.113.7";
  e.secure = true;
  return e;
}

TEST(RequestCompleted, LineOfAHost) {
  const std::string line =
      format_log_line(request_completed_event(sample_entry()), at_ms(unix_ms(2024, 5, 1, 13, 45, 7, 42)), "n1");
  EXPECT_EQ(line,
            R"({"ts":"2024-05-01T13:45:07.042Z","level":"info","node":"n1","host":"shop",)"
            R"("event":"request.completed","msg":"203.0.113.7 GET /index.html 200 5120B 3ms","req":"r1",)"
            R"("fields":{"bytes":5120,"method":"GET","ms":3,"path":"/index.html","peer":"203.0.113.7",)"
            R"("status":200,"tls":true}})");
}

TEST(RequestCompleted, UnreadRequestAndFieldOrder) {
  // Method and path stay empty, as when no request could be read; each shows as "-" in the
  // message.
  AccessEntry e;
  e.client_ip = "::1";
  e.status = 400;
  e.bytes = 12;
  e.elapsed = std::chrono::nanoseconds(1999900000);  // 1.9999 s
  const LogEvent ev = request_completed_event(e);
  EXPECT_EQ(ev.msg, "::1 - - 400 12B 1999ms");
  EXPECT_EQ(ev.host, "");
  EXPECT_EQ(ev.req, "");
  EXPECT_EQ(ev.level, LogLevel::info);
  std::vector<std::string> names;
  for (const auto& [n, v] : ev.fields) names.push_back(n);
  // The event keeps its fields in this order; they are sorted only when the line is formatted. The
  // checks by index rely on it: 2 is path, 5 is ms and 6 is tls.
  EXPECT_THAT(names, testing::ElementsAre("peer", "method", "path", "status", "bytes", "ms", "tls"));
  EXPECT_EQ(ev.fields[5].second, Json(1999));
  EXPECT_EQ(ev.fields[6].second, Json(false));
}

TEST(RequestCompleted, PathCutToCharacters) {
  // 130 characters, every third one two bytes long: the first 120 characters are kept whole.
  std::string path;
  std::string first120;
  for (int i = 0; i < 130; ++i) {
    // Each group of three characters takes four bytes, so the 120 characters to keep are 160
    // bytes. A cut at 120 bytes would keep only 90 characters and fail.
    const std::string ch = i % 3 == 0 ? "\xc3\xa9" : "a";
    path += ch;
    if (i < 120) first120 += ch;
  }
  AccessEntry e = sample_entry();
  e.path = path;
  const LogEvent ev = request_completed_event(e);
  EXPECT_EQ(ev.fields[2].second.get<std::string>(), first120);
  EXPECT_EQ(ev.msg, "203.0.113.7 GET " + first120 + " 200 5120B 3ms");
  e.path = first120;  // exactly 120: unchanged
  EXPECT_EQ(request_completed_event(e).fields[2].second.get<std::string>(), first120);
}

// The access line written straight from the entry is the event's line byte for byte: with and
// without host and request ID, a path cut to 120 characters, text that needs escapes in every
// place it goes, the largest counts.
TEST(RequestCompleted, DirectLineIsTheEventsLine) {
  std::vector<AccessEntry> entries(6, sample_entry());
  entries[1] = AccessEntry{};
  entries[1].client_ip = "::1";
  entries[1].status = 400;
  entries[2].host = "";
  entries[2].request_id = "";
  entries[2].secure = false;
  // 60 + 1 + 70 makes 131 characters, so the cut falls among the b's and keeps 59 of them, 121
  // bytes in all.
  entries[3].path = std::string(60, 'a') + "\xc3\xa9" + std::string(70, 'b');
  entries[4].path = "/a\"b\\c\x01\x7f\xc3\xa9";
  entries[4].method = "G\"T";
  entries[4].request_id = "r\n";
  entries[4].host = "sh\top";
  // The byte count has 20 digits, and 1000 hours are 3,600,000,000 ms, more than a signed 32-bit
  // number holds.
  entries[5].bytes = UINT64_MAX;
  entries[5].status = 599;
  entries[5].elapsed = std::chrono::hours(1000);
  const auto at = at_ms(unix_ms(2024, 5, 1, 13, 45, 7, 42));
  for (const auto& e : entries) {
    // The host is passed beside the entry and decides what is printed: with "other", the entry
    // still carries its own host, which must not appear in the line.
    for (const std::string& host : {e.host, std::string("other")}) {
      LogEvent ev = request_completed_event(e);
      ev.host = host;
      EXPECT_EQ(format_access_line(e, host, format_utc_time(at).timestamp, "n\"1"), format_log_line(ev, at, "n\"1"))
          << e.path;
    }
  }
}

// Records what reaches it.
class RecordingLog final : public EventLog {
 public:
  // Messages and events go to separate lists, so a test can tell which of the two calls was used.
  void message(std::string_view text) override { messages.emplace_back(text); }
  void event(const LogEvent& ev) override { events.push_back(ev); }
  std::vector<std::string> messages;
  std::vector<LogEvent> events;
};

TEST(HostLog, StampsItsHostOnlyWhenTheEventHasNone) {
  auto inner = std::make_shared<RecordingLog>();
  HostLog log("shop", inner);
  AccessEntry e = sample_entry();
  // An empty host is filled in with "shop", while the next entry's "other" must survive.
  e.host = "";
  log.request_completed(e);
  e.host = "other";
  log.request_completed(e);
  LogEvent ev;
  ev.event = "x";
  ev.msg = "m";
  ev.fields = {{"k", Json(1)}};
  log.event(ev);
  log.message("plain");
  ASSERT_EQ(inner->events.size(), 4u);
  EXPECT_EQ(inner->events[0].host, "shop");
  EXPECT_EQ(inner->events[0].event, "request.completed");
  EXPECT_EQ(inner->events[1].host, "other");
  EXPECT_EQ(inner->events[2].host, "shop");
  EXPECT_EQ(inner->events[2].fields.size(), 1u);
  // A plain message has no place for a host, so HostLog turns it into an info event named
  // "message". That is why four events arrive and the inner log's own message list stays empty.
  EXPECT_EQ(inner->events[3].event, "message");
  EXPECT_EQ(inner->events[3].msg, "plain");
  EXPECT_EQ(inner->events[3].host, "shop");
  EXPECT_EQ(inner->events[3].level, LogLevel::info);
  EXPECT_TRUE(inner->messages.empty());
}

TEST(ConsoleLog, PrintsHostAndMessageOnly) {
  ConsoleLog log;
  // Capturing has to begin before the first call that prints; GetCapturedStderr ends it and gives
  // back the text.
  testing::internal::CaptureStderr();
  AccessEntry e = sample_entry();
  e.host = "";
  e.elapsed = milliseconds(1);
  e.bytes = 512;
  e.path = "/";
  log.request_completed(e);
  LogEvent ev;
  // Level, event name, request ID and fields are set so that the expected output can show they
  // aren't printed. The trace event still appears, so a default ConsoleLog doesn't filter out low
  // levels. The "[shop]" prefix comes only with a host; the access entry above has none.
  ev.level = LogLevel::trace;
  ev.event = "anything";
  ev.host = "shop";
  ev.req = "r";
  ev.msg = "hello";
  ev.fields = {{"k", Json(1)}};
  log.event(ev);
  log.message("plain text");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "203.0.113.7 GET / 200 512B 1ms\n[shop] hello\nplain text\n");
}

}  // namespace
}  // namespace qv
