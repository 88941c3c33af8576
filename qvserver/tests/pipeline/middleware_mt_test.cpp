// The rate limit and the challenge map under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"

namespace qv {
namespace {

// Eight threads send 100 requests each from one address, so they share one window: 800 requests
// against a limit of 500 leave 300 refused. A lost update in the count would let more through.
TEST(RateLimitConcurrent, CountsEveryRequestOnce) {
  RateLimit limit(500);
  Request req;
  req.method = "GET";
  req.path = "/";
  RequestContext c;
  c.client_ip = platform::IpAddress::v4(192, 0, 2, 1);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    auto th = platform::spawn_thread("rate-" + std::to_string(t), [&] {
      for (int i = 0; i < 100; ++i) {
        // `before` returns a response only when it refuses the request.
        if (limit.before(req, c)) ++refused;
      }
    });
    ASSERT_TRUE(th.has_value());
    threads.push_back(std::move(*th));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 300);
}

// One thread adds and removes the same token while another asks for it, so both 200 and 404 are
// right answers, depending on the moment.
TEST(AcmeChallengesConcurrent, ReadersSeeWholeEntries) {
  auto map = std::make_shared<AcmeChallenges>();
  AcmeChallengeResponder responder(map);
  Request req;
  req.method = "GET";
  req.path = "/.well-known/acme-challenge/t";
  RequestContext c;
  std::atomic<bool> bad{false};
  auto writer = platform::spawn_thread("acme-writer", [&] {
    for (int i = 0; i < 2000; ++i) {
      map->put("t", "t.key");
      map->remove("t");
    }
  });
  ASSERT_TRUE(writer.has_value());
  auto reader = platform::spawn_thread("acme-reader", [&] {
    for (int i = 0; i < 2000; ++i) {
      auto r = responder.before(req, c);
      // No response would mean that the request was passed on. The flag is only ever set, so one
      // wrong answer in any round is still seen after the joins.
      if (!r || (r->status != 200 && r->status != 404)) bad = true;
    }
  });
  ASSERT_TRUE(reader.has_value());
  writer->join();
  reader->join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
}  // namespace qv
