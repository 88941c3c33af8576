#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/http/request_reader.hpp"
#include "qvserver/src/http/response_writer.hpp"

namespace qv {
namespace {

using Kind = ReadError::Kind;
using namespace std::chrono_literals;

// The status a head gets from the parser: 0 for accepted.
int parse_status(std::string_view head, const RequestLimits& limits = {}) {
  auto r = parse_request_head(head, limits);
  if (r) return 0;
  return r.error().status() ? int{*r.error().status()} : -1;
}

TEST(ParseRequestHead, Table) {
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x", 0},
      {"GET /" + std::string(2047, 'a') + " HTTP/1.1\r\nhost: x", 0},
      {"GET /" + std::string(2048, 'a') + " HTTP/1.1\r\nhost: x", 400},
      {"GET http://x/ HTTP/1.1\r\nHost: x", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: x", 0},
      {"GET * HTTP/1.1\r\nHost: x", 400},
      {"GET  / HTTP/1.1\r\nHost: x", 400},
      {"GET / HTTP/1.1 \r\nHost: x", 400},
      {"GET /\r\nHost: x", 400},
      {"GET / HTTP/2.0\r\nHost: x", 505},
      {"GET / HTTP/1.2\r\nHost: x", 505},
      {"GET / HTTP/\r\nHost: x", 505},
      {"GET / http/1.1\r\nHost: x", 400},
      {"GET / HTTP\r\nHost: x", 400},
      {"ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\nHost: x", 400},
      {"ABCDEFGHIJKLMNOP / HTTP/1.1\r\nHost: x", 0},
      {"Get / HTTP/1.1\r\nHost: x", 400},
      {"GET /a#b HTTP/1.1\r\nHost: x", 400},
      {"GET /a\tb HTTP/1.1\r\nHost: x", 400},
      {"GET / HTTP/1.1\r\nHost x", 400},
      {"GET / HTTP/1.1\r\nHost : x", 400},
      {"GET / HTTP/1.1\r\n: x\r\nHost: x", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n\tfolded", 400},
      {"GET / HTTP/1.1", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", 400},
      {"GET / HTTP/1.0", 0},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b", 400},
      {"GET / HTTP/1.1\nHost: x", 400},
      {"GET / HTTP/1.1\r\nHost: x\rY", 400},
      {"GET / HTTP/1.1\r\nHost: \x7f", 400},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: x", 400},
      {std::string("GET / HTTP/1.1\r\nHost: x\0", 25), 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Odd!#$%&'*+-.^_|~`: v", 0},
      // Empty lines: the whole head, one ending it, one between headers.
      {"", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nA: b", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_status(c.head), c.status) << c.head;
}

TEST(ParseRequestHead, Fields) {
  auto r = parse_request_head("PUT /p/q?x=1?y HTTP/1.0\r\nX-A:  \t v 1 \t\r\nx-a: two\r\nEmpty:", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "PUT");
  EXPECT_EQ(r->path, "/p/q");
  EXPECT_EQ(r->query, "x=1?y");
  EXPECT_FALSE(r->http11);
  EXPECT_EQ(r->headers, (Headers{{"x-a", "v 1"}, {"x-a", "two"}, {"empty", ""}}));
  auto e = parse_request_head("GET /? HTTP/1.1\r\nHost: h", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query, "");
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nHost: h", {})->query.has_value());
}

TEST(ParseRequestHead, HeaderCountLimit) {
  RequestLimits limits;
  limits.max_headers = 3;
  EXPECT_EQ(parse_status("GET / HTTP/1.1\r\nHost: h\r\na: 1\r\nb: 2", limits), 0);
  EXPECT_EQ(parse_status("GET / HTTP/1.1\r\nHost: h\r\na: 1\r\nb: 2\r\nc: 3", limits), 431);
}

// A client end and a server end of a stream, with bytes the client sends up front.
struct Pair {
  platform::Socket client, server;
  Pair() {
    auto p = platform::Socket::pair();
    EXPECT_TRUE(p);
    client = std::move(p->first);
    server = std::move(p->second);
  }
  void send(std::string_view s) { ASSERT_TRUE(client.send_all(s)); }
};

ReadResult<Request> read_from(std::string_view bytes, const RequestLimits& limits, bool close_after,
                              std::string* rest = nullptr) {
  Pair p;
  p.send(bytes);
  if (close_after) p.client.close();
  std::string buffer;
  auto r = read_request_plain(p.server, buffer, limits);
  if (rest) *rest = buffer;
  return r;
}

RequestLimits quick() {
  RequestLimits l;
  l.idle_timeout = 300ms;
  l.request_timeout = 300ms;
  return l;
}

TEST(ReadRequest, LimitsAndFramingTable) {
  const RequestLimits limits = quick();
  const std::string base = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  // A head of exactly max_head bytes, blank line included.
  const std::string exact = base + std::string(limits.max_head - base.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), limits.max_head);
  const std::string over = base + std::string(limits.max_head - base.size() - 3, 'a') + "\r\n\r\n";
  struct Case {
    std::string bytes;
    bool close;
    int status;  // 0 accepted, -1 closed silently
  } cases[] = {
      {exact, true, 0},
      {over, true, 431},
      {base + std::string(20000, 'a'), false, 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", true, 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1234567890123\r\n\r\n", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", true, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\n", true, 411},
      {"PUT / HTTP/1.1\r\nHost: h\r\n\r\n", true, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8192\r\n\r\n" + std::string(8192, 'b'), true, 0},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8193\r\n\r\n", false, 413},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab", true, 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab", false, 408},
      {"GET / HTTP/1.1\r\nHo", true, 400},
      {"GET / HTTP/1.1\r\nHo", false, 408},
      {"", true, -1},
      {"", false, -1},
      {"\r\n\r\n", true, -1},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", true, 0},
  };
  for (const auto& c : cases) {
    auto r = read_from(c.bytes, limits, c.close);
    const int got = r ? 0 : (r.error().status() ? int{*r.error().status()} : -1);
    EXPECT_EQ(got, c.status) << c.bytes.substr(0, 80);
    if (!r && c.status == -1) {
      EXPECT_EQ(r.error().kind, Kind::Closed);
    }
  }
}

TEST(ReadRequest, BodyAndPipelinedBytesStay) {
  std::string rest;
  auto r = read_from(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
      quick(), true, &rest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(rest, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(ReadRequest, TooLargeBodyIsRefusedBeforeItArrives) {
  // Only the head is sent and the client keeps the connection open: the answer must not wait.
  const auto start = Clock::now();
  auto r = read_from("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", quick(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BodyTooLarge);
  EXPECT_LT(Clock::now() - start, 250ms);
}

TEST(KeepAlive, Wish) {
  struct Case {
    bool http11;
    std::optional<std::string> connection;
    bool want;
  } cases[] = {
      {true, std::nullopt, true},  {true, "foo, close", false},      {true, "Close", false},
      {true, "keep-alive", true},  {true, "closed", true},           {false, std::nullopt, false},
      {false, "Keep-Alive", true}, {false, " x ,keep-alive ", true}, {false, "close", false},
  };
  for (const auto& c : cases) {
    Request q;
    q.http11 = c.http11;
    if (c.connection) q.headers.emplace_back("connection", *c.connection);
    EXPECT_EQ(wants_keep_alive(q), c.want) << c.connection.value_or("-");
  }
}

TEST(ReadWithTimeout, PeeksWithoutConsuming) {
  Pair p;
  auto r = read_with_timeout(p.server, 0ns);  // clamped to 1 ms: must not block for ever
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  p.send("x");
  r = read_with_timeout(p.server, 100ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  std::string buf;
  EXPECT_EQ(read_more_plain(p.server, buf, Clock::now() + 100ms).value_or(0), 1u);
  EXPECT_EQ(buf, "x");
  p.client.close();
  r = read_with_timeout(p.server, 100ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // end of stream counts as ready
}

// Everything the client end receives until the server end closes.
std::string drain(platform::Socket& s) {
  std::string out;
  char buf[4096];
  (void)s.set_read_timeout(2s);
  for (;;) {
    auto n = s.recv(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The answer bytes with the Date line taken out.
std::string written(Response r, bool is_head, bool keep_alive, std::uint64_t* count = nullptr,
                    std::error_code* error = nullptr) {
  Pair p;
  auto w = write_response_plain(p.server, std::move(r), is_head, keep_alive);
  if (count) *count = w.value_or(99999);
  if (error && !w) *error = w.error();
  p.server.close();
  std::string out = drain(p.client);
  const auto d = out.find("Date: ");
  if (d != std::string::npos) out.erase(d, out.find("\r\n", d) + 2 - d);
  return out;
}

TEST(WriteResponse, HeadLayoutTable) {
  std::uint64_t n = 0;
  EXPECT_EQ(written(build_response(200, "text/plain", "hello"), false, true, &n),
            "HTTP/1.1 200 OK\r\nServer: QvServer\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(written(build_response(200, "t", "0123456789"), true, false, &n),
            "HTTP/1.1 200 OK\r\nServer: QvServer\r\nContent-Type: t\r\n"
            "Content-Length: 10\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(written(build_response(204, "t", "body"), false, true),
            "HTTP/1.1 204 No Content\r\nServer: QvServer\r\nContent-Type: t\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(written(build_response(304, "t", "body"), false, false),
            "HTTP/1.1 304 Not Modified\r\nServer: QvServer\r\nContent-Type: t\r\n"
            "Connection: close\r\n\r\n");
  Response up;
  up.status = 101;
  up.headers = {{"Upgrade", "websocket"}};
  EXPECT_EQ(written(std::move(up), false, true),
            "HTTP/1.1 101 Switching Protocols\r\nServer: QvServer\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(written(add_header(Response{}, "X-Evil", "a\r\nSet-Cookie: b\nc\r"), false, false),
            "HTTP/1.1 200 OK\r\nServer: QvServer\r\nX-Evil: aSet-Cookie: bc\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(written(add_header(Response{}, "X-Nul", std::string("a\0b\0\0c", 6)), false, false),
            "HTTP/1.1 200 OK\r\nServer: QvServer\r\nX-Nul: abc\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(written(Response{599, {}, EmptyBody{}}, false, false).substr(0, 22), "HTTP/1.1 599 Unknown\r\n");
}

class ChunkSource : public ByteSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  platform::IoResult<std::size_t> read(std::span<char> buf) override {
    if (next_ == chunks_.size()) return 0;
    std::string& c = chunks_[next_];
    const std::size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) ++next_;
    return n;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

Response reader_response(std::vector<std::string> chunks, std::optional<std::uint64_t> length) {
  Response r;
  r.body = ReaderBody{std::make_unique<ChunkSource>(std::move(chunks)), length};
  return r;
}

TEST(WriteResponse, ReaderBodies) {
  std::uint64_t n = 0;
  std::error_code ec;
  auto out = written(reader_response({"ab", "cd"}, std::nullopt), false, false, &n);
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\r\nabcd"));
  EXPECT_EQ(n, 4u);
  // A known length stops the copy even when the source has more.
  out = written(reader_response({"abc", "def"}, 4), false, false, &n);
  EXPECT_TRUE(out.ends_with("Content-Length: 4\r\nConnection: close\r\n\r\nabcd"));
  EXPECT_EQ(n, 4u);
  // A source that ends before its length is an unexpected end.
  written(reader_response({"ab"}, 5), false, false, &n, &ec);
  EXPECT_EQ(ec, platform::IoErrc::unexpected_end);
}

// A source that says how much of its next chunk it already holds.
class HeldSource final : public ChunkSource {
 public:
  HeldSource(std::vector<std::string> chunks, std::size_t held) : ChunkSource(std::move(chunks)), held_(held) {}
  platform::IoResult<std::size_t> read(std::span<char> buf) override {
    held_ = 0;
    return ChunkSource::read(buf);
  }
  std::size_t ready_bytes() const override { return held_; }

 private:
  std::size_t held_;
};

class WritesSink final : public ByteSink {
 public:
  platform::IoResult<void> write_all(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;
};

TEST(WriteResponse, BytesAReaderHoldsGoOutWithTheHead) {
  struct Case {
    std::vector<std::string> chunks;
    std::size_t held;
    std::optional<std::uint64_t> length;
    bool is_head;
    std::vector<std::string> bodies;  // the body bytes of each write, the head's first
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {{"hello"}, 5, 5, false, {"hello"}, 5},                 // a small answer: one write
      {{"abc", "def"}, 3, std::nullopt, false, {"abc", "def"}, 6},
      {{"abcdef"}, 6, 4, false, {"abcd"}, 4},                 // never past the length
      {{"abc", "def"}, 0, 6, false, {"", "abc", "def"}, 6},   // nothing held: the head alone
      {{"hello"}, 5, 5, true, {""}, 0},                       // HEAD: no body bytes
      {{std::string(20000, 'x')}, 20000, 20000, false, {std::string(16384, 'x'), std::string(3616, 'x')}, 20000},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Response r;
    r.body = ReaderBody{std::make_unique<HeldSource>(c.chunks, c.held), c.length};
    WritesSink sink;
    auto n = write_response(sink, std::move(r), c.is_head, true);
    ASSERT_TRUE(n) << i;
    EXPECT_EQ(*n, c.count) << i;
    ASSERT_EQ(sink.writes.size(), c.bodies.size()) << i;
    const auto head_end = sink.writes[0].find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << i;
    EXPECT_EQ(sink.writes[0].substr(head_end + 4), c.bodies[0]) << i;
    for (std::size_t w = 1; w < c.bodies.size(); ++w) EXPECT_EQ(sink.writes[w], c.bodies[w]) << i << " " << w;
  }
}

struct TempFile {
  std::string path;
  int fd = -1;
  explicit TempFile(std::string_view content) {
    char tmpl[] = "/tmp/qv-writer-XXXXXX";
    fd = ::mkstemp(tmpl);
    path = tmpl;
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd, 0, SEEK_SET);
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

TEST(WriteResponse, FileBodies) {
  const std::string content(20000, 'f');
  {
    TempFile f(content);
    ::lseek(f.fd, 100, SEEK_SET);
    std::uint64_t n = 0;
    auto out = written(Response{200, {}, FileBody{platform::UniqueFd(f.fd), 19000}}, false, true, &n);
    EXPECT_EQ(n, 19000u);
    EXPECT_TRUE(
        out.ends_with("Content-Length: 19000\r\nConnection: keep-alive\r\n\r\n" + std::string(19000, 'f')));
  }
  {
    // A small file rides in the head's send, read from the file's current position.
    TempFile f("0123456789");
    ::lseek(f.fd, 3, SEEK_SET);
    std::uint64_t n = 0;
    auto out = written(Response{200, {}, FileBody{platform::UniqueFd(f.fd), 5}}, false, false, &n);
    EXPECT_EQ(n, 5u);
    EXPECT_TRUE(out.ends_with("Content-Length: 5\r\nConnection: close\r\n\r\n34567")) << out;
  }
  // The file holds less than announced (it shrank): an error, never a short body that the
  // caller would follow with the next answer; both for a small file and a sendfile copy.
  for (const std::uint64_t announced : {100u, 30000u}) {
    TempFile f(announced < 1000 ? std::string("short") : content);
    std::uint64_t n = 0;
    std::error_code ec;
    written(Response{200, {}, FileBody{platform::UniqueFd(f.fd), announced}}, false, true, &n, &ec);
    EXPECT_EQ(ec, platform::IoErrc::unexpected_end) << announced;
  }
  {
    // A body sendfile refuses (a pipe) is copied through a buffer instead.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread feeder([w = fds[1], &content] {
      EXPECT_EQ(::write(w, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(w);
    });
    std::uint64_t n = 0;
    auto out = written(Response{200, {}, FileBody{platform::UniqueFd(fds[0]), 20000}}, false, true, &n);
    feeder.join();
    EXPECT_EQ(n, 20000u);
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + content));
  }
}

TEST(WriteResponse, PeerGoneIsAnErrorNotASignal) {
  Pair p;
  p.client.close();
  auto w = write_response_plain(p.server, build_response(200, "t", std::string(100000, 'x')), false, false);
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A pool with one job waiting for a thread, as the readers see it.
PoolPressure under_pressure() {
  return PoolPressure(std::make_shared<const std::atomic<std::uint64_t>>(1));
}

TEST(ReadRequest, TooSlowlyMeansUnderOneKibPerSecondAfterTheFirstSecond) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::milliseconds elapsed;
    bool slow;
  } cases[] = {
      {0, 999ms, false},    {1023, 1000ms, true},  {1024, 1000ms, false},
      {2047, 2000ms, true}, {5000, 4000ms, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(arrives_too_slowly(c.bytes, c.elapsed), c.slow)
        << c.bytes << " B in " << c.elapsed.count() << " ms";
}

// Bytes whose connection waited for its thread (its client has had the wait to send them) are
// judged once they have had a slice on the thread; otherwise after their first second.
TEST(ReadRequest, AfterAWaitForTheThreadTheFirstSecondShrinksToASlice) {
  struct Case {
    const char* name;
    std::chrono::milliseconds waited, on_thread;
    std::uint64_t bytes;
    bool slow;
  } cases[] = {
      {"waited, a slice on the thread", 500ms, 20ms, 140, true},
      {"waited, within the slice", 500ms, 19ms, 140, false},
      {"waited, 1 KiB/s since it began", 500ms, 20ms, 700, false},
      {"waited less than a slice", 19ms, 800ms, 100, false},
      {"waited less than a slice, past its first second", 19ms, 981ms, 1000, true},
      {"no wait, past its first second", 0ms, 1500ms, 2000, false},
  };
  const auto began = Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases)
    EXPECT_EQ(arrives_too_slowly(c.bytes, began, began + c.waited, began + c.waited + c.on_thread), c.slow)
        << c.name;
}

// Under pressure a head or body that trickles in ends as a time-out long before the request
// time-out (an hour here, which only a fault reaches).
TEST(ReadRequest, UnderPressureASlowHeadOrBodyTimesOut) {
  RequestLimits limits;
  limits.idle_timeout = 3600s;
  limits.request_timeout = 3600s;
  const PoolPressure pressure = under_pressure();
  for (const std::string bytes :
       {"GET / HTTP/1.1\r\nHost: h\r\n", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"}) {
    Pair p;
    p.send(bytes);
    std::string buffer;
    auto r = read_request_plain(p.server, buffer, limits, pressure);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().kind, Kind::TimedOut) << bytes;
  }
}

// Under pressure a body is judged with its head, by the pace of the whole request since it began
// (for a connection's first request, its accept): a request that began long ago and whose body
// stopped, with only its head and a little of its body come, times out at its first look, not
// after a second of its body's own.
TEST(ReadRequest, UnderPressureABodyIsJudgedWithItsHeadSinceTheRequestBegan) {
  RequestLimits limits;
  limits.request_timeout = 3600s;
  std::string buffer = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\n\r\n" + std::string(1500, 'a');
  int looks = 0;
  const ReadMore more = [&](std::string&, Clock::time_point) -> ReadResult<std::size_t> {
    ++looks;  // nothing more comes: a slice passes
    return std::unexpected(ReadError::of(Kind::TimedOut));
  };
  auto r = read_request(more, buffer, limits, under_pressure(), Clock::now() - 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TimedOut);
  EXPECT_EQ(looks, 1);
}

// Reads in slices don't change what a request gets: without pressure a head that pauses for more
// than a second is still read, and under pressure a request that comes at once is.
TEST(ReadRequest, SlicedReadsTakeWhatComes) {
  RequestLimits limits;
  limits.request_timeout = 3600s;
  const auto calm = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    Pair p;
    p.send("GET / HTTP/1.1\r\n");
    std::thread rest([&] {
      platform::set_current_thread_name("test-client");
      std::this_thread::sleep_for(1200ms);
      p.send("Host: h\r\n\r\n");
    });
    std::string buffer;
    auto r = read_request_plain(p.server, buffer, limits, PoolPressure(calm));
    rest.join();
    ASSERT_TRUE(r) << r.error().describe();
  }
  Pair p;
  p.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  std::string buffer;
  auto r = read_request_plain(p.server, buffer, limits, under_pressure());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->body, "abc");
}

// The pace judge over 100 ms steps of waiting, each taking the bytes given: a reader is too
// slow once the bytes have waited a second and it took under 8 KiB/s over the whole waiting of
// its answer; what it took at once keeps counting, so a reader whose kernel took a large buffer
// and then acknowledges nothing while its program reads from that buffer is not slow.
TEST(ReaderPace, TooSlowMeansUnder8KibPerSecondOverTheWholeAnswer) {
  struct Step {
    std::uint64_t bytes;
    int times;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool slow;        // at the end
    bool ever_slow;   // at some step on the way
  } cases[] = {
      {"nothing for 0.9 s", {{0, 9}}, false, false},
      {"nothing for 1 s", {{0, 10}}, true, true},
      {"a 64 KiB burst, then nothing to 4 s", {{65536, 1}, {0, 39}}, false, false},
      {"a 64 KiB burst, then nothing to 6 s", {{65536, 1}, {0, 59}}, false, false},
      {"a 64 KiB burst, then nothing to 9 s", {{65536, 1}, {0, 89}}, true, true},
      {"7 KiB/s for 10 s", {{717, 100}}, true, true},
      {"9 KiB/s for 10 s", {{922, 100}}, false, false},
      {"64 KiB/s for 20 s", {{6554, 200}}, false, false},
      {"64 KiB/s, then nothing for 5 s", {{6554, 100}, {0, 50}}, false, false},
      {"6 MB at once, nothing for 20 s, then 20 KiB/s for a minute",
       {{6'000'000, 1}, {0, 199}, {2048, 600}}, false, false},
      {"6 MB at once, then nothing for 11.5 minutes", {{6'000'000, 1}, {0, 6899}}, false, false},
      {"6 MB at once, then nothing for 12.5 minutes", {{6'000'000, 1}, {0, 7499}}, true, true},
      {"4 KiB, then a byte every 5 s", {{4096, 1}, {0, 49}, {1, 1}, {0, 49}, {1, 1}}, true, true},
  };
  for (const auto& c : cases) {
    ReaderPace pace;
    bool ever = false;
    for (const auto& step : c.steps)
      for (int i = 0; i < step.times; ++i) {
        pace.add(step.bytes, 100ms);
        ever = ever || pace.too_slow();
      }
    EXPECT_EQ(pace.too_slow(), c.slow) << c.what;
    EXPECT_EQ(ever, c.ever_slow) << c.what;
  }
  // Time the writer spent on its source is not handed to the judge: a reader that took a
  // little at once and then waited on a slow back end is not slow.
  ReaderPace waiting_on_source;
  waiting_on_source.add(9000, 1000ms);
  EXPECT_FALSE(waiting_on_source.too_slow());
}

// Whether a client whose socket takes nothing has gone, from what TCP_INFO shows at each look
// (every 100 ms here, a minute's limit): only what was sent and stays unanswered, with no
// acknowledgement, for the limit counts; a closed window whose probes are answered never does,
// however far apart the probes are.
TEST(ClientLiveness, GoneOnlyWhenSentBytesOrProbesStayUnansweredForTheLimit) {
  using platform::Socket;
  struct Case {
    const char* what;
    // What a look at `t` (from 0, in 100 ms steps) shows.
    std::function<Socket::AckState(std::chrono::milliseconds t)> seen;
    std::chrono::milliseconds until;
    std::optional<std::chrono::milliseconds> gone_at;
  } cases[] = {
      {"a closed window whose probes, 120 s apart, are answered in 50 ms",
       [](std::chrono::milliseconds t) {
         const std::chrono::milliseconds phase = t % 120s;
         const bool probing = t >= 120s && phase < 50ms;
         return Socket::AckState{probing, probing ? phase + 120s - 50ms : t < 120s ? t : phase - 50ms};
       },
       400s, std::nullopt},
      {"sent bytes acknowledged as they go", [](auto t) { return Socket::AckState{true, t % 200ms}; }, 200s,
       std::nullopt},
      {"sent bytes never acknowledged", [](auto t) { return Socket::AckState{true, t}; }, 200s, 60s},
      {"a closed window, then probes unanswered from 100 s", [](auto t) { return Socket::AckState{t >= 100s, t}; },
       300s, 160s},
  };
  for (const auto& c : cases) {
    ClientLiveness liveness;
    const auto start = Clock::now();
    std::optional<std::chrono::milliseconds> gone_at;
    for (std::chrono::milliseconds t{0}; t <= c.until && !gone_at; t += 100ms)
      if (liveness.gone(c.seen(t), start + t, 60s)) gone_at = t;
    EXPECT_EQ(gone_at, c.gone_at) << c.what << ": " << (gone_at ? gone_at->count() : -1);
  }
}

// A client that takes nothing: under pressure its answer is cut after its first second of
// waiting (what the socket's buffer held at once is not counted as read); without pressure it
// goes on until the write time-out passes without progress.
TEST(WriteResponse, AStalledReaderIsCutUnderPressureAndTimesOutWithout) {
  const std::string body(4 << 20, 'x');
  const auto calm = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct Case {
    WriteRule rule;
    std::error_code want;
  } cases[] = {
      {{under_pressure(), 3600s}, make_error_code(WriteErrc::reader_too_slow)},
      {{PoolPressure(calm), 300ms}, std::error_code(EAGAIN, std::system_category())},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(p.server.set_write_timeout(20ms));
    const auto began = std::chrono::steady_clock::now();
    auto w = write_response_plain(p.server, build_response(200, "t", body), false, false, c.rule);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.want) << w.error().message();
  }
}

// A connection over loopback TCP (a socket pair has no window): the client's receive buffer
// is set before it connects, the server's send buffer after, and the server's sends wait a
// slice at a time, as the accept loops set them.
struct TcpPair {
  platform::Socket client, server;
  TcpPair(int client_receive, int server_send) {
    auto listening = platform::Socket::listen_tcp(*platform::parse_socket_address("127.0.0.1:0"));
    EXPECT_TRUE(listening);
    const auto at = listening->local_address();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    client = platform::Socket(platform::UniqueFd(fd));
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &client_receive, sizeof client_receive), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(at->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    auto accepted = listening->accept();
    EXPECT_TRUE(accepted);
    server = std::move(accepted->socket);
    EXPECT_TRUE(server.set_write_timeout(kSendSlice));
    const int fd_server = server.fd();
    EXPECT_EQ(::setsockopt(fd_server, SOL_SOCKET, SO_SNDBUF, &server_send, sizeof server_send), 0);
  }
};

// Reads the connection to its end on a thread: `pause` before the first read, then `chunk`
// bytes every `every`.
struct PacedReader {
  std::string got;
  std::thread thread;
  PacedReader(platform::Socket& socket, std::chrono::milliseconds pause, std::size_t chunk,
              std::chrono::milliseconds every) {
    thread = std::thread([&, pause, chunk, every] {
      platform::set_current_thread_name("test-client");
      std::this_thread::sleep_for(pause);
      std::vector<char> buf(chunk);
      for (;;) {
        std::size_t in_step = 0;
        while (in_step < chunk) {
          auto n = socket.recv(std::span(buf.data(), chunk - in_step));
          if (!n || *n == 0) return;
          got.append(buf.data(), *n);
          in_step += *n;
        }
        std::this_thread::sleep_for(every);
      }
    });
  }
  void join() { thread.join(); }
};

// A client whose window stays closed while its kernel answers the probes has not gone: its
// answer waits for it past the write time-out (2 s here: on loopback a probe's answer may be
// held back for up to a second), and arrives whole once it reads.
TEST(WriteResponse, AClosedWindowWhoseProbesAreAnsweredOutlastsTheWriteTimeout) {
  const std::string body(1 << 20, 'w');
  const auto calm = std::make_shared<std::atomic<std::uint64_t>>(0);
  TcpPair p(4096, 65536);
  PacedReader reader(p.client, 3s, 65536, 0ms);
  auto w = write_response_plain(p.server, build_response(200, "t", body), false, false,
                                WriteRule{PoolPressure(calm), 2s});
  p.server.close();
  reader.join();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(reader.got.ends_with("\r\n\r\n" + body));
}

// Two large answers on one kept-alive connection whose client reads steadily (160 KiB/s) while
// the pool has jobs waiting: the second begins with the socket full of the first, and what the
// client takes of those bytes counts for it, so neither is cut.
TEST(WriteResponse, TwoLargeAnswersOnOneConnectionCountWhatTheFirstLeftQueued) {
  const std::string body(320 << 10, 'a');
  TcpPair p(16384, 131072);
  PacedReader reader(p.client, 0ms, 20 << 10, 125ms);
  SentTally tally;
  for (int answer = 1; answer <= 2; ++answer) {
    auto w = write_response_plain(p.server, build_response(200, "t", body), false, true,
                                  WriteRule{under_pressure(), 3600s}, &tally);
    ASSERT_TRUE(w) << "answer " << answer << ": " << w.error().message();
  }
  p.server.close();
  reader.join();
  EXPECT_NE(reader.got.find("\r\n\r\n" + body + "HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_TRUE(reader.got.ends_with("\r\n\r\n" + body));
}

// A file answer whose sends would block (a send time-out of 5 ms, a client that reads in pauses
// of 50 ms) waits them out slice by slice and arrives whole.
TEST(WriteResponse, AFileSendThatWouldBlockWaitsItsSlices) {
  const std::string content(1 << 20, 'f');
  TempFile f(content);
  Pair p;
  ASSERT_TRUE(p.server.set_write_timeout(5ms));
  std::string got;
  std::thread reader([&] {
    platform::set_current_thread_name("test-client");
    std::array<char, 65536> buf;
    for (;;) {
      std::this_thread::sleep_for(50ms);
      auto n = p.client.recv(buf);
      if (!n || *n == 0) return;
      got.append(buf.data(), *n);
    }
  });
  auto w =
      write_response_plain(p.server, Response{200, {}, FileBody{platform::UniqueFd(f.fd), content.size()}},
                           false, false, WriteRule{{}, 3600s});
  p.server.close();
  reader.join();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, content.size());
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + content));
}

}  // namespace
}  // namespace qv
