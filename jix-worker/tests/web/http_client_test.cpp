/*
 * Checks the HTTP client from the parser up to whole fetches. Scripted reads go through
 * read_http_answer to fix how heads, lengths, chunks and size caps are treated without a socket;
 * http_get then runs against loopback fixture servers, or a replaced resolver, to fix the request
 * bytes, redirects, connection attempts and deadlines. Failure texts are compared word for word,
 * so rewording one in the client breaks a test here. The replaced resolver outlives the call that
 * sets it, which is why the HttpGet fixture resets it after each test.
 */
#include "jix-worker/src/web/http_client.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "jix-worker/tests/web/support/fixture_server.hpp"

namespace jix {
namespace {

using namespace std::chrono_literals;
using qv::platform::Socket;
using qv::platform::SocketAddress;
using test::FixtureServer;
using test::http_answer;
using test::Reply;

// A stream that hands out scripted reads and counts them; past the script it fails the test.
class ScriptedStream final : public AnswerStream {
 public:
  explicit ScriptedStream(std::vector<std::string> reads, bool end_unexpectedly = false)
      : reads_(reads.begin(), reads.end()), unexpected_(end_unexpectedly) {}
  // Takes from the front string only, so one call never joins two scripted reads. A buffer shorter
  // than that string gets a prefix and the rest stays in front, still counted by left(). An empty
  // script gives 0, the normal end, or the failure when unexpected_ is set.
  std::expected<std::size_t, StreamFailure> read(std::span<char> buf) override {
    ++calls;
    if (reads_.empty()) {
      if (unexpected_) return std::unexpected(StreamFailure{"unexpected eof while reading", true});
      return 0;
    }
    std::string& next = reads_.front();
    const std::size_t n = std::min(next.size(), buf.size());
    std::copy_n(next.data(), n, buf.data());
    next.erase(0, n);
    if (next.empty()) reads_.pop_front();
    return n;
  }
  [[nodiscard]] std::size_t left() const { return reads_.size(); }
  int calls = 0;

 private:
  std::deque<std::string> reads_;
  bool unexpected_;
};

struct ReadCase {
  const char* name;
  std::vector<std::string> reads;
  std::size_t max_body;
  // When the body passes max_body, true ends the reading and keeps what came, false makes it a
  // failure.
  bool stop_at_cap;
  const char* failure;  // nullptr: an answer
  int status;
  std::string body;
  std::size_t reads_left = 0;  // reads the reader must not have taken
};

TEST(HttpAnswer, ReadingTable) {
  // One full block. Two of them make 32768 bytes: the first stays under the cap of 20000, the
  // second passes it, so the reader stops with both kept whole and "never" unread.
  const std::string big(16384, 'p');
  // Bodies aren't cut to fit: a Content-Length of 5 still yields all 8 bytes that came in the same
  // read. The failure text gives the cap in whole KB, so 102400 reads as 100 and 2 as 0. A chunked
  // body stops the reading early when its last chunk has no trailers; with trailers the reader
  // goes on to the end of the stream.
  const std::vector<ReadCase> cases = {
      {"no reason phrase", {"HTTP/1.1 200\r\n\r\nhi"}, 100, true, nullptr, 200, "hi"},
      {"plus sign", {"HTTP/1.0 +404 Nope\r\n\r\n"}, 100, true, nullptr, 404, ""},
      {"two spaces", {"HTTP/1.1  200 OK\r\n\r\n"}, 100, true, "its answer isn't a web page's", 0, ""},
      {"no space", {"HTTP/1.1\r\n\r\n"}, 100, true, "its answer isn't a web page's", 0, ""},
      {"status too large", {"HTTP/1.1 65536 X\r\n\r\n"}, 100, true, "its answer isn't a web page's", 0, ""},
      {"ends in the head", {"HTTP/1.1 200 OK\r\n"}, 100, true, "its answer isn't a web page's", 0, ""},
      {"length reached: the whole read kept, no more read",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678", "more"}, 100, true, nullptr, 200, "12345678", 1},
      {"length with a plus and spaces", {"HTTP/1.1 200 OK\r\ncontent-length:  +2 \r\n\r\nab", "x"}, 100, true,
       nullptr, 200, "ab", 1},
      {"a space before the colon: no length", {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nab", "cd"}, 100, true,
       nullptr, 200, "abcd"},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", "x"}, 100, true,
       nullptr, 200, "Wiki", 1},
      {"chunk extension", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4;x=1\r\nWiki\r\n0\r\n\r\n"},
       100, true, nullptr, 200, "Wiki"},
      {"cut-off chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc"}, 100, true, nullptr, 200,
       "abc"},
      {"chunk size zz", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"}, 100, true,
       nullptr, 200, ""},
      {"huge chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc"}, 100, true,
       nullptr, 200, "abc"},
      {"trailers: read to the end", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\nX: y\r\n\r\n",
                                     "2\r\n"}, 100, true, nullptr, 200, "Wiki"},
      {"over the cap, stopping", {"HTTP/1.1 200 OK\r\n\r\n", big, big, "never"}, 20000, true, nullptr, 200, big + big, 1},
      {"over the cap, failing", {"HTTP/1.1 200 OK\r\n\r\n", std::string(102401, 'i')}, 102400, false,
       "it is larger than 100 KB", 0, ""},
      {"exactly the cap", {"HTTP/1.1 200 OK\r\n\r\n", std::string(102400, 'i')}, 102400, false, nullptr, 200,
       std::string(102400, 'i')},
      {"chunked over the cap", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 2, false,
       "it is larger than 0 KB", 0, ""},
      {"head of 70000 bytes", {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'h'), "\r\n\r\n"}, 100, true,
       "its answer isn't a web page's", 0, "", 1},
      {"blank line in the read that crosses the limit",
       {"HTTP/1.1 200 OK\r\nX: " + std::string(65500, 'h'), std::string(100, 'h') + "\r\n\r\nok"}, 100, true, nullptr,
       200, "ok"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads as scripted, each at most one block.
    std::vector<std::string> reads;
    // The row with a head of 70000 bytes is 70020 bytes long, so it becomes five reads: after four
    // the reader holds 65536 bytes and still asks for the fifth, then gives up with the blank line
    // unread. In the row after it the fifth read brings the blank line along, and that head is
    // accepted.
    for (const std::string& r : c.reads) {
      for (std::size_t i = 0; i < r.size(); i += 16384) reads.push_back(r.substr(i, 16384));
    }
    const std::size_t tail = c.reads_left;
    ScriptedStream stream(reads);
    auto answer = read_http_answer(stream, c.max_body, c.stop_at_cap);
    if (c.failure != nullptr) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.failure);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.body);
    }
    // Reading past the end of an answer would make the client wait on a connection the server
    // keeps open, so the unread count matters as much as the body.
    EXPECT_EQ(stream.left(), tail);
  }
}

// Header names are trimmed and lower-cased, values trimmed, a line without a colon dropped, and
// repeated names kept in their order. So "  X-One : a b " becomes "x-one" with "a b".
TEST(HttpAnswer, HeadersAndTheEndOfAStream) {
  ScriptedStream stream({"HTTP/1.1 301 Moved\r\n  X-One : a b \r\nno colon\r\nLocation: /x\r\nx-one: c\r\n\r\nbody"},
                        true);
  auto answer = read_http_answer(stream, 100, true);
  ASSERT_TRUE(answer) << answer.error();
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(answer->headers, (H{{"x-one", "a b"}, {"location", "/x"}, {"x-one", "c"}}));
  EXPECT_EQ(answer->body, "body");  // an end without its closing after the answer is the end
  ScriptedStream nothing({}, true);
  auto failed = read_http_answer(nothing, 100, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unexpected eof while reading");
}

// One trailing dot is dropped, labels can't be empty or begin or end with "-", and a last label of
// digits alone is refused unless the whole text is an IPv4 address: "127.1" and "example.123"
// fail, "x.y1" passes.
TEST(HttpClient, TlsServerNames) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"127.0.0.1", "127.0.0.1"},     {"localhost", "localhost"},   {"a-b.c_d.example.", "a-b.c_d.example"},
      {"127.1", nullptr},            {"1.2.3.4.5", nullptr},        {"-a.example", nullptr},
      {"a-.example", nullptr},       {"a..b", nullptr},             {"example.123", nullptr},
      {".", nullptr},                {"x.y1", "x.y1"},
  };
  for (const auto& [host, name] : cases) {
    SCOPED_TRACE(host);
    auto got = tls_server_name(host);
    if (name == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->name, name);
      EXPECT_EQ(got->ip, std::string_view(host) == "127.0.0.1");
    }
  }
  // The numbers are Linux errno values. EAGAIN is what a socket read gives when its timeout runs
  // out, so it is worded as a timeout (110) and not under its own number.
  EXPECT_EQ(os_failure_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Connection refused (os error 111)");
  EXPECT_EQ(os_failure_text(std::error_code(EAGAIN, std::system_category())), "Connection timed out (os error 110)");
}

Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

WebAddress address_of(const std::string& url) {
  auto a = parse_web_address(url);
  if (!a) std::abort();
  return *a;
}

// Tests that set the client's resolver put the system's back when they end.
class HttpGet : public ::testing::Test {
 protected:
  // Runs also when an ASSERT has ended the test early, so a resolver that captured the test's
  // locals by reference doesn't reach the next test.
  void TearDown() override { set_site_resolver(nullptr); }
};

TEST_F(HttpGet, TheRequestHeadIsExactlySixLines) {
  FixtureServer server;
  server.route("/a/b?q=1", http_answer(200, "page"));
  server.route("/i.png", http_answer(200, "icon"));
  server.start();
  auto page = http_get(address_of(server.url("/a/b?q=1#frag")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, "page");
  // No redirect at all counts as permanent.
  EXPECT_TRUE(page->permanent);
  auto icon = http_get(address_of(server.url("/i.png")), kIconAccept, kIconMaxBody, false, in(5s));
  ASSERT_TRUE(icon) << icon.error();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string ua = "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) JIX-shortcuts/1\r\n";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /a/b?q=1 HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
                             "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8\r\n"
                             "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /i.png HTTP/1.1\r\nHost: " + host + "\r\n" + ua +
                             "Accept: image/*,*/*;q=0.5\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpGet, Redirects) {
  FixtureServer server;
  const std::string base = server.url("");
  // A chain of five, 301 and 302 mixed, then a 200; and one of six.
  for (int i = 0; i < 6; ++i) {
    // Link 2 of the chain is the only temporary one; it alone must clear permanent for the whole
    // fetch.
    const int status = i == 2 ? 302 : 301;
    // /five0 leads through /five4 to /done, five redirects with relative targets; the /six chain
    // uses absolute ones and has a sixth.
    server.route("/five" + std::to_string(i),
                 http_answer(status, "", {"Location: " + (i == 4 ? std::string("/done") : "/five" + std::to_string(i + 1))}));
    server.route("/six" + std::to_string(i), http_answer(308, "", {"Location: " + base + "/six" + std::to_string(i + 1)}));
  }
  server.route("/done", http_answer(200, "done"));
  server.route("/perm", http_answer(301, "dropped", {"Location: /done"}));
  server.route("/mail", http_answer(302, "", {"Location: mailto:a@b.example"}));
  // A Location on a 304 isn't a redirect, and a 301 without one is returned as it came.
  server.route("/304", http_answer(304, "", {"Location: /done"}));
  server.route("/nolocation", http_answer(301, "x"));
  server.start();

  auto five = http_get(address_of(server.url("/five0")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->status, 200);
  EXPECT_FALSE(five->permanent);
  EXPECT_EQ(five->address.path, "/done");

  auto six = http_get(address_of(server.url("/six0")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "it keeps redirecting");

  auto perm = http_get(address_of(server.url("/perm")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_TRUE(perm) << perm.error();
  EXPECT_TRUE(perm->permanent);
  EXPECT_EQ(perm->body, "done");

  auto mail = http_get(address_of(server.url("/mail")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error(), "it sends visitors to an address that can't be followed");

  auto not_modified = http_get(address_of(server.url("/304")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_TRUE(not_modified) << not_modified.error();
  EXPECT_EQ(not_modified->status, 304);

  auto plain = http_get(address_of(server.url("/nolocation")), kPageAccept, kPageMaxBody, true, in(5s));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 301);

  const auto targets = server.targets();
  // /six0 to /six5 are asked for, and the sixth redirect is refused before /six6 is.
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](const auto& t) { return t.starts_with("/six"); }), 6);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/done"), 2);  // no request after the 304
}

// A listener whose queue is full, so a connect to it waits; gives its address.
struct FullListener {
  // Fills the queue by connecting without ever accepting. With a backlog of 0 the kernel takes few
  // connections; once it is full a connect waits until 200 ms are over, and that failure is the
  // sign the constructor stops on.
  FullListener() {
    listener = *Socket::listen_tcp(*qv::platform::parse_socket_address("127.0.0.1:0"), 0);
    address = *listener.local_address();
    for (int i = 0; i < 16; ++i) {
      auto c = Socket::connect_tcp(address, 200ms);
      if (!c) return;  // the queue is full
      filling.push_back(std::move(*c));
    }
    ADD_FAILURE() << "the listener's queue never filled";
  }
  Socket listener;
  SocketAddress address;
  std::vector<Socket> filling;
};

TEST_F(HttpGet, ConnectAttemptsAndTheirFailures) {
  // Two refusals, then a full queue; the listeners behind them must see nothing.
  const SocketAddress refused = [] {
    // Listening once gets a port that was free a moment ago; the socket closes when the lambda
    // returns, so connecting there is refused.
    auto s = Socket::listen_tcp(*qv::platform::parse_socket_address("127.0.0.1:0"));
    return *s->local_address();  // closed again: nothing listens there
  }();
  FullListener full;
  FixtureServer fourth("127.0.0.4");
  FixtureServer fifth("127.0.0.5");
  fourth.start();
  fifth.start();
  int lookups = 0;
  // Gives every other name the same list, in the order the client is to try it. It captures locals
  // by reference, so it must be replaced before another test fetches anything.
  set_site_resolver([&](std::string_view host, std::uint16_t) -> qv::platform::IoResult<std::vector<SocketAddress>> {
    ++lookups;
    if (host == "nowhere.test") return std::unexpected(std::error_code(EAI_NONAME, qv::platform::resolver_category()));
    if (host == "empty.test") return std::vector<SocketAddress>{};
    return std::vector<SocketAddress>{refused, refused, full.address,
                                      *qv::platform::parse_socket_address("127.0.0.4:" + std::to_string(fourth.port())),
                                      *qv::platform::parse_socket_address("127.0.0.5:" + std::to_string(fifth.port()))};
  });
  auto five = http_get(address_of("http://five.test/"), kPageAccept, kPageMaxBody, true, in(800ms));
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), "connection timed out");
  EXPECT_TRUE(fourth.requests().empty());
  EXPECT_TRUE(fifth.requests().empty());

  auto refused_only = http_get(address_of("http://127.0.0.1:" + std::to_string(refused.port) + "/"), kPageAccept,
                               kPageMaxBody, true, in(5s));
  ASSERT_FALSE(refused_only);
  EXPECT_EQ(refused_only.error(), "Connection refused (os error 111)");

  for (const char* host : {"http://nowhere.test/", "http://empty.test/"}) {
    auto none = http_get(address_of(host), kPageAccept, kPageMaxBody, true, in(5s));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no site was found at that address");
  }

  // 40 ms left: the name is still looked up, but no connection is tried.
  lookups = 0;
  auto late = http_get(address_of("http://five.test/"), kPageAccept, kPageMaxBody, true, in(40ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "it took too long to answer");
  EXPECT_EQ(lookups, 1);
}

TEST_F(HttpGet, ALookUpThatHangsEndsAtTheDeadline) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared with the resolver by value, because the look-up may still be waiting in it when
  // http_get has returned at the deadline and the test's own locals are going away.
  auto gate = std::make_shared<Gate>();
  set_site_resolver([gate](std::string_view, std::uint16_t) -> qv::platform::IoResult<std::vector<SocketAddress>> {
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::vector<SocketAddress>{};
  });
  auto hung = http_get(address_of("http://hangs.test/"), kPageAccept, kPageMaxBody, true, in(200ms));
  {
    // Opened before the first assertion, so a failing test doesn't leave the look-up waiting for
    // good.
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "it took too long to answer");
}

TEST_F(HttpGet, SlowAndSilentServers) {
  FixtureServer server;
  server.route("/silent", Reply{{}, true});
  Reply trickle;
  trickle.pieces = {"HTTP/1.1 200 OK\r\n"};
  for (int i = 0; i < 40; ++i) trickle.pieces.emplace_back("x");
  // The status line, then 40 pieces at 100 ms each, take about 4 s and never complete the head.
  // Each read succeeds quickly, so a timeout per read alone would not end this.
  trickle.gap = 100ms;
  server.route("/trickle", trickle);
  server.start();
  auto silent = http_get(address_of(server.url("/silent")), kPageAccept, kPageMaxBody, true, in(300ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Connection timed out (os error 110)");
  const auto start = std::chrono::steady_clock::now();
  auto slow = http_get(address_of(server.url("/trickle")), kPageAccept, kPageMaxBody, true, in(700ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error() == "it took too long to answer" || slow.error() == "Connection timed out (os error 110)")
      << slow.error();
  // The bound lies between the 700 ms allowed and the 4 s the trickle takes, with room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the deadline ends it, not the server
}

}  // namespace
}  // namespace jix
