// Calls of the host's worker through the endpoint, with qv_test_worker attached to the link:
// both envelopes, null data, and which failures are logged.
#include <gtest/gtest.h>

#include "qvserver/tests/calls/support/calls_fixture.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {
namespace {

using namespace qv::test;  // the fixture, its requests and answer readers

struct WorkerCalls : test::CallsTest {
  std::optional<test_support::LinkUnderTest> link;
  std::optional<test_support::AttachedProcess> process;

  void SetUp() override {
    test::CallsTest::SetUp();
    for (const std::string name : {"echo", "fail"}) settings.resources[name] = FunctionResource{"native"};
    build(false);  // worker calls need no database
    link.emplace(std::vector<std::string>{"echo", "fail"});
    process.emplace(link->link(), QV_TEST_WORKER);
    ASSERT_TRUE(test_support::eventually([&] { return worker_provided_functions(link->handle).has_value(); }));
    calls->worker = link->handle;
  }
  void TearDown() override {
    if (calls) calls->worker.reset();  // the link's fixture checks it holds the last share
    process.reset();
    link.reset();
    test::CallsTest::TearDown();
  }
};

TEST_F(WorkerCalls, EnvelopesStatusesAndEvents) {
  Response echoed = post("echo", {{"a", 1}});
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(body_of(echoed), R"({"rtn":{"a":1},"success":true})");
  EXPECT_EQ(header_names(echoed), (std::vector<std::string>{"Content-Type", "Cache-Control"}));
  EXPECT_EQ(body_of(post("echo", nullptr)), R"({"rtn":null,"success":true})");

  struct Case {
    std::string code;
    int status;
    bool logged;
  };
  const Case cases[] = {{"not_found", 404, false}, {"unavailable", 503, false}, {"exploded", 500, true}};
  for (const auto& k : cases) {
    const auto before = log->named("call.failed").size();
    Response r = post("fail", {{"code", k.code}, {"message", "it went " + k.code}});
    SCOPED_TRACE(k.code);
    EXPECT_EQ(r.status, k.status);
    const Json body = test::json_of(r);
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["code"], k.code);
    EXPECT_EQ(body["message"], "it went " + k.code);
    EXPECT_EQ(body["error"], body["message"]);
    EXPECT_TRUE(body["retry"].is_boolean());
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(headers_named(r, "retry-after"), k.status == 503 ? std::vector<std::string>{"2"} : std::vector<std::string>{});
    EXPECT_EQ(log->named("call.failed").size(), before + (k.logged ? 1 : 0));
  }
  EXPECT_EQ(log->named("call.failed").back().msg, "fail: it went exploded (exploded)");
  // A function resource the catalog doesn't list still answers 501.
  EXPECT_EQ(post("remote", nullptr).status, 501);
}

}  // namespace
}  // namespace qv
