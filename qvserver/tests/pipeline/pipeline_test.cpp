/*
 * Checks the order in which run_pipeline calls middlewares and handler, how a request context is
 * filled from a connection, and the form and ordering of request ids. Recorder and Handler append
 * to one Trace held by reference, so a single list shows the order of calls across objects; the
 * Trace must outlive them and is cleared between runs. The id tests cover the layout and the
 * random tail, then drive RequestIdClock by hand, and end with a burst from the real generator.
 */
#include "qvserver/src/pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qvserver/src/pipeline/context.hpp"

namespace qv {
namespace {

using Trace = std::vector<std::string>;

// With `answers` set, `before` returns a 403 of its own, which ends the way inwards at this
// middleware.
class Recorder : public Middleware {
 public:
  Recorder(std::string name, Trace& trace, bool answers = false)
      : name_(std::move(name)), trace_(trace), answers_(answers) {}
  std::optional<Response> before(const Request&, const RequestContext&) override {
    trace_.push_back(name_ + ".before");
    if (answers_) return plain_status_response(403);
    return std::nullopt;
  }
  Response after(const Request&, const RequestContext&, Response r) override {
    trace_.push_back(name_ + ".after");
    // Each pass appends a header, so the last X-After names the middleware whose `after` ran last.
    return add_header(std::move(r), "X-After", name_);
  }

 private:
  std::string name_;
  Trace& trace_;
  bool answers_;
};

class Handler : public RouteHandler {
 public:
  explicit Handler(Trace& trace) : trace_(trace) {}
  Response handle(const Request&, const RequestContext&) override {
    trace_.push_back("handler");
    return plain_status_response(200);
  }

 private:
  Trace& trace_;
};

TEST(Pipeline, Order) {
  Trace trace;
  Request q;
  RequestContext c;
  Pipeline bare{{}, std::make_shared<Handler>(trace)};
  EXPECT_EQ(run_pipeline(bare, q, c).status, 200);
  EXPECT_EQ(trace, Trace{"handler"});

  trace.clear();
  Pipeline all{{std::make_shared<Recorder>("A", trace), std::make_shared<Recorder>("B", trace),
                std::make_shared<Recorder>("C", trace)},
               std::make_shared<Handler>(trace)};
  auto r = run_pipeline(all, q, c);
  // The way out is the reverse of the way in, so the first middleware in the list has the final
  // say on the response.
  EXPECT_EQ(trace, (Trace{"A.before", "B.before", "C.before", "handler", "C.after", "B.after", "A.after"}));
  EXPECT_EQ(r.headers.back(), (Header{"X-After", "A"}));

  trace.clear();
  Pipeline stop{{std::make_shared<Recorder>("A", trace), std::make_shared<Recorder>("B", trace, true),
                 std::make_shared<Recorder>("C", trace)},
                std::make_shared<Handler>(trace)};
  r = run_pipeline(stop, q, c);
  // B answers, so C and the handler are never called. B's own `after` still runs, followed by A's,
  // so an early refusal is processed like any other response.
  EXPECT_EQ(trace, (Trace{"A.before", "B.before", "B.after", "A.after"}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers.back(), (Header{"X-After", "A"}));
}

TEST(RequestContext, FromConnectionInfo) {
  ConnectionInfo info{*platform::parse_socket_address("127.0.0.1:8080"),
                      *platform::parse_ip_address("10.0.0.9"), false};
  auto c = make_request_context(info, std::nullopt, "site");
  EXPECT_EQ(c.host, "site");
  EXPECT_FALSE(c.tls.has_value());
  EXPECT_FALSE(c.secure);
  EXPECT_EQ(c.local_address, info.local_address);
  EXPECT_EQ(c.client_ip, info.client_ip);
  // 32 hex digits and 4 dashes.
  EXPECT_EQ(c.request_id.size(), 36u);
  // A copy of the flag was taken above, so this change only affects the context made next.
  info.secure = true;
  auto t = make_request_context(info, TlsInfo{"a.example", "TLSv1.3"}, "");
  EXPECT_TRUE(t.secure);
  EXPECT_EQ(t.tls->version, "TLSv1.3");
}

TEST(RequestId, Layout) {
  // Repeated because parts of each id are random and one sample could pass by luck.
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_request_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '7');                                          // the 13th hex digit: version 7
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // the 17th: variant 10
    for (char ch : id) EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  }
}

TEST(RequestId, RandomTailsDifferAcrossRefills) {
  // The last 48 bits are random; a thread's pool of random bytes is refilled many times here.
  std::set<std::string> tails;
  // Position 24 follows the last dash, so this keeps 12 hex digits, 48 bits. Among 2000 random
  // tails the chance of an equal pair is below one in a hundred million.
  for (int i = 0; i < 2000; ++i) tails.insert(new_request_id().substr(24));
  EXPECT_EQ(tails.size(), 2000u);
  EXPECT_EQ(tails.count("000000000000"), 0u);
}

TEST(RequestId, ClockSteps) {
  RequestIdClock c;
  c.advance(1000, 0xfff);  // a new millisecond takes only 11 bits of the random start
  EXPECT_EQ(c.last_ms, 1000u);
  // 0xfff loses its top bit and becomes 0x7ff, which leaves at least 2048 further steps before the
  // counter is full at 4095.
  EXPECT_EQ(c.counter, 0x7ff);
  c.advance(1000, 5);
  // Within the same millisecond the counter goes up by one and the random argument has no effect.
  EXPECT_EQ(c.counter, 0x800);
  c.advance(990, 5);  // the clock went back: keep counting on the stored time
  EXPECT_EQ(c.last_ms, 1000u);
  EXPECT_EQ(c.counter, 0x801);
  // 4095 is the largest value that fits in 12 bits; one more step has to carry into the time.
  c.counter = 4095;
  c.advance(1000, 5);  // full: borrow the next millisecond
  EXPECT_EQ(c.last_ms, 1001u);
  EXPECT_EQ(c.counter, 0);
  // The real clock has now reached the borrowed millisecond. It counts as the same one, so the
  // counter goes on; a fresh random start could repeat or fall below an id already given out.
  c.advance(1001, 5);
  EXPECT_EQ(c.counter, 1);
}

TEST(RequestId, RiseStrictlyInABurst) {
  std::string prev = new_request_id();
  // A millisecond holds at most 4096 counter values, so 20000 ids need at least five of them and
  // the burst crosses from one to the next.
  for (int i = 0; i < 20000; ++i) {  // more than one millisecond can hold
    std::string id = new_request_id();
    // Comparing text works because the ids have a fixed width and lower-case hex digits, which
    // sort in the order of their values.
    ASSERT_LT(prev, id);
    prev = std::move(id);
  }
}

}  // namespace
}  // namespace qv
