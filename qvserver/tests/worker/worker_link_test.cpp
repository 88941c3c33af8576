// The worker link against real test-worker processes over real pipes.
#include "qvserver/src/worker/worker_link.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

namespace qv {

namespace {

using namespace test_support;
using namespace std::chrono_literals;

// The order and the count matter: the mismatch messages list missing names in this order, and the
// ready message counts 7.
const std::vector<std::string> catalog = {"echo", "sleep", "fail", "count", "die", "never", "bare_error"};

// For calls expected to fail. An unexpected answer fails the test but yields a default error,
// because calling error() on a result that holds a value is undefined.
WorkerCallError call_error(const std::expected<Json, WorkerCallError>& r) {
  EXPECT_FALSE(r.has_value()) << (r ? json_dump(*r) : "");
  return r ? WorkerCallError{} : r.error();
}

void wait_ready(LinkUnderTest& t) {
  // A fatal assertion in a helper returns from the helper alone, so the calling test goes on after
  // a time-out here.
  ASSERT_TRUE(eventually([&] { return worker_provided_functions(t.handle).has_value(); }));
}

TEST(WorkerLink, AnswersCallsWithIdsFromZeroAndTheCallFrameInByteOrder) {
  LinkUnderTest t(catalog);
  AttachedProcess worker(t.link(), QV_TEST_WORKER, {"--echo-call"});
  auto ready = t.log->wait_for("worker.ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->msg, "the worker provides the catalog's 7 function(s)");
  EXPECT_EQ(ready->host, "shop");
  EXPECT_EQ(ready->level, LogLevel::info);

  const Json data = {{"b", 1}, {"a", "ü"}};
  auto first = call_worker(t.handle, "echo", test_context("req-1"), data);
  ASSERT_TRUE(first) << first.error().message;
  // The expected frame carries id 0 and 20'000, the link's default time-out of 20 s in
  // milliseconds.
  worker::CallRequest expected{0, "req-1", "echo", 20'000, {"shop.example", "192.0.2.7", true}, data};
  EXPECT_EQ(*first, worker::call_message(expected));
  // The worker saw the same bytes the protocol's own writer produces.
  EXPECT_EQ(json_dump(*first), *worker::frame_body(worker::call_message(expected)));

  // A call refused for its size uses no id, and the worker goes on answering.
  const Json huge = std::string(worker::max_frame_bytes, 'x');
  // The string alone has max_frame_bytes characters, so its quotes and the rest of the call
  // already push the frame over the limit.
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), huge)),
            (WorkerCallError{"too_large", "the call's data is too large for the worker", 413, false}));
  auto second = call_worker(t.handle, "echo", test_context(), 5);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], 1);
}

TEST(WorkerLink, FailsWithoutAWorkerAndWhileItStarts) {
  // The clock is a shared offset in milliseconds from a fixed start, so the test can pass the
  // start-up limit without sleeping.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto epoch = std::chrono::steady_clock::now();
  LinkUnderTest t(catalog, 20s, [now, epoch] { return epoch + std::chrono::milliseconds(now->load()); });
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), nullptr)),
            (WorkerCallError{"worker_unavailable", "the worker isn't running; try again shortly", 503, true}));
  EXPECT_FALSE(request_worker_replacement(t.handle));
  EXPECT_TRUE(catalog_has_function(t.handle, "echo"));
  EXPECT_FALSE(catalog_has_function(t.handle, "Echo"));

  AttachedProcess worker(t.link(), QV_TEST_WORKER, {"--no-manifest"});
  const WorkerCallError starting{"worker_unavailable", "the worker is starting; try again shortly", 503, true};
  // The process was attached at offset 0. At exactly 10,000 ms without a manifest the link still
  // waits; at 10,001 ms the next call asks for a replacement. The caller gets the same answer both
  // times, so the flag alone shows the difference.
  now->store(10'000);
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), nullptr)), starting);
  EXPECT_FALSE(worker.replace_requested());
  now->store(10'001);
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), nullptr)), starting);
  EXPECT_TRUE(worker.replace_requested());
  EXPECT_FALSE(worker_provided_functions(t.handle));
}

TEST(WorkerLink, MapsTheWorkersErrorsToStatuses) {
  LinkUnderTest t(catalog);
  AttachedProcess worker(t.link(), QV_TEST_WORKER, {"--raw"});
  wait_ready(t);
  struct Case {
    const char* code;
    std::uint16_t status;
  } cases[] = {{"locked", 423},       {"Locked", 500},       {"conflict", 409},      {"too_many", 429},
               {"forbidden", 403},    {"not_found", 404},    {"no_function", 404},   {"unavailable", 503},
               {"storage_offline", 503}, {"bad_argument", 400}, {"unauthorized", 401}, {"", 500},
               {"internal", 500}};
  // The worker's code and message pass through unchanged, while the status comes from an exact,
  // case-sensitive match: "locked" gives 423, but "Locked" falls to 500 like the empty code. Of
  // the two codes that give 503, "storage_offline" may be retried and "unavailable" may not.
  for (const auto& c : cases) {
    auto e = call_error(call_worker(t.handle, "fail", test_context(), {{"code", c.code}, {"message", "No."}}));
    EXPECT_EQ(e, (WorkerCallError{c.code, "No.", c.status, std::string_view(c.code) == "storage_offline"})) << c.code;
  }
  EXPECT_EQ(call_error(call_worker(t.handle, "bare_error", test_context(), nullptr)),
            (WorkerCallError{"internal", "the function failed", 500, false}));
  // A time-out whose deadline can't be represented waits without one.
  auto unbounded = call_worker(WorkerHandle{t.handle.link, std::chrono::nanoseconds::max()}, "echo", test_context(), 7);
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(*unbounded, 7);
  auto listed = worker_provided_functions(t.handle);
  ASSERT_TRUE(listed);
  // The catalog itself isn't sorted ("sleep" comes before "fail"), so this order is not simply the
  // catalog's.
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
  // Returns true now that a process is attached, and sets the flag that was passed along when
  // attaching it.
  EXPECT_TRUE(request_worker_replacement(t.handle));
  EXPECT_TRUE(worker.replace_requested());
}

TEST(WorkerLink, ChecksTheManifestAgainstTheCatalog) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
    bool ready;  // a function set is kept
  } cases[] = {
      {{"--functions", ""}, "the worker doesn't provide echo, sleep, fail, count, die, never, bare_error; calls to them answer 503", true},
      {{"--functions", "echo,count"}, "the worker doesn't provide sleep, fail, die, never, bare_error; calls to them answer 503", true},
      {{"--contract", "1.0"}, "the worker speaks contract 1.0, this node speaks 1; its functions answer 503", false},
      {{"--contract", "2"}, "the worker speaks contract 2, this node speaks 1; its functions answer 503", false},
  };
  // The contract must match exactly: "1.0" is refused just as "2" is. A worker with the right
  // contract but missing functions keeps its set, even an empty one.
  for (const auto& c : cases) {
    LinkUnderTest t(catalog);
    AttachedProcess worker(t.link(), QV_TEST_WORKER, c.args);
    auto ev = t.log->wait_for("worker.mismatch");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->msg, c.message);
    EXPECT_EQ(ev->level, LogLevel::error);
    // Waits for the function set itself instead of relying on the logged event to mean that it is
    // in place.
    if (c.ready) wait_ready(t);
    // "sleep" is missing from both function lists, so those cases are refused by name. Without a
    // kept set the link can't tell what is provided and answers as it does during start-up.
    auto r = call_error(call_worker(t.handle, "sleep", test_context(), nullptr));
    if (c.ready) {
      EXPECT_EQ(r, (WorkerCallError{"worker_mismatch", "the worker doesn't provide 'sleep'", 503, false}));
    } else {
      EXPECT_EQ(r.message, "the worker is starting; try again shortly");
    }
    // A mismatch is logged but doesn't ask for a replacement.
    EXPECT_FALSE(worker.replace_requested());
  }
}

TEST(WorkerLink, ADeadlineFailsTheOtherCallsAndDetachesTheWorker) {
  LinkUnderTest t(catalog, 1s);
  AttachedProcess worker(t.link(), QV_TEST_WORKER);
  wait_ready(t);
  // The 1 s limit of the link runs out long before the 30 s sleep does. The call has to be pending
  // before the next one starts, so that it is first in the worker's line.
  auto slow = call_in_background(t.handle, "sleep", {{"ms", 30'000}});
  // Queued behind the slow call, in the worker's single line.
  auto queued = call_in_background(WorkerHandle{t.handle.link, 60s}, "echo", 1);
  EXPECT_EQ(call_error(slow.get()), (WorkerCallError{"deadline", "'sleep' took too long", 504, true}));
  // This call has 60 s of its own, so its early failure comes from the replacement and not from
  // its own deadline. It gets 502 where the late call gets 504.
  EXPECT_EQ(call_error(queued.get()),
            (WorkerCallError{"worker_died", "the worker was replaced before answering; try again shortly", 502, true}));
  EXPECT_TRUE(worker.replace_requested());
  auto ev = t.log->wait_for("worker.deadline");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->msg, "'sleep' wasn't answered within 1 s; replacing the worker");
  EXPECT_EQ(ev->req, "req-sleep");
  // Detached: a third call before the next attach.
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), 1)).message,
            "the worker isn't running; try again shortly");
}

TEST(WorkerLink, MatchesAnswersOutOfOrderById) {
  LinkUnderTest t(catalog);
  AttachedProcess worker(t.link(), QV_TEST_WORKER, {"--out-of-order"});
  wait_ready(t);
  // Must be queued before "b" is called, so that the worker holds two calls and can answer the
  // later one first. Matching by arrival would hand "b" to this caller.
  auto a = call_in_background(t.handle, "echo", "a");
  auto b = call_worker(t.handle, "echo", test_context(), "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "b");
  auto ra = a.get();
  ASSERT_TRUE(ra);
  EXPECT_EQ(*ra, "a");
}

TEST(WorkerLink, AWorkerThatDiesFailsItsCalls) {
  // The second case ends the output in the middle of an answer. A cut-off frame counts as the
  // worker's end, not as a broken stream, so both cases expect the same error and no replacement
  // request.
  for (std::vector<std::string> args : {std::vector<std::string>{"--die-in-call", "1"},
                                        std::vector<std::string>{"--die-mid-answer"}}) {
    LinkUnderTest t(catalog);
    AttachedProcess worker(t.link(), QV_TEST_WORKER, args);
    wait_ready(t);
    EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), 1)),
              (WorkerCallError{"worker_died", "the worker ended before answering; try again shortly", 502, true}))
        << args[0];
    EXPECT_FALSE(worker.replace_requested());
  }
}

TEST(WorkerLink, ABrokenStreamReplacesTheWorker) {
  // The size in the second text is one byte more than 16 MiB: 16 * 1024 * 1024 + 1 = 16777217. The
  // first text is a beginning only, since details of the parse fault follow it.
  for (const auto& [option, begins] :
       {std::pair{"--bad-frame", "the worker sent a frame that isn't JSON: "},
        std::pair{"--huge-frame", "the worker sent a frame of 16777217 bytes, over the limit; replacing it"}}) {
    SCOPED_TRACE(option);
    LinkUnderTest t(catalog);
    AttachedProcess worker(t.link(), QV_TEST_WORKER, {option});
    wait_ready(t);
    EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), 1)).message,
              "the worker sent something that isn't a frame before answering; try again shortly");
    auto ev = t.log->wait_for("worker.bad_frame");
    ASSERT_TRUE(ev);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(ev->msg.rfind(begins, 0), 0u) << ev->msg;
    EXPECT_TRUE(ev->msg.ends_with("; replacing it"));
    EXPECT_EQ(ev->msg.find("nope"), std::string::npos);  // never quotes the frame
    // Unlike a worker that dies, one that breaks the stream may still be running, so the link has
    // to ask for its replacement.
    EXPECT_TRUE(worker.replace_requested());
  }
}

TEST(WorkerLink, AClosedInputAnswersThatTheWorkerEnded) {
  LinkUnderTest t(catalog);
  AttachedProcess worker(t.link(), QV_TEST_WORKER, {"--close-input-after-manifest"});
  wait_ready(t);
  // Gives the writer something to send into the closed pipe. The wait below lets that write fail
  // before the next call is made, which would otherwise be queued like this one.
  auto lost = call_in_background(t.handle, "echo", 1);
  ASSERT_TRUE(eventually([&] { return WorkerLinkProbe::writer_ended(t.link()); }));
  // Refused before it is sent, so the text lacks the "before answering" that the earlier call
  // gets.
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), 1)),
            (WorkerCallError{"worker_died", "the worker ended; try again shortly", 502, true}));
  // Reports the end of the run to the link, after which the earlier call must have its outcome.
  worker.end();
  EXPECT_EQ(call_error(lost.get()).message, "the worker ended before answering; try again shortly");
}

TEST(WorkerLink, AStaleProcessTouchesNothingOfTheNewOne) {
  LinkUnderTest t(catalog);
  // The delay leaves time to attach the second process before the old one repeats its manifest.
  AttachedProcess old_worker(t.link(), QV_TEST_WORKER, {"--manifest-again-ms", "300"});
  ASSERT_TRUE(t.log->wait_for("worker.ready"));
  AttachedProcess new_worker(t.link(), QV_TEST_WORKER, {"--no-manifest"});
  // The old process's second manifest is logged, but doesn't become the new one's function set.
  ASSERT_TRUE(t.log->wait_for("worker.ready", qv::test::kEventWait, 1));
  // The new process sends no manifest, so a function set found here could only have come from the
  // old one.
  EXPECT_FALSE(worker_provided_functions(t.handle));
  // Nor does the old process's end detach the new one.
  old_worker.kill_only();
  // "Starting" instead of "isn't running" shows that the new process is still attached.
  EXPECT_EQ(call_error(call_worker(t.handle, "echo", test_context(), 1)).message,
            "the worker is starting; try again shortly");
}

TEST(WorkerLink, ANewAttachFailsTheCallsOfTheOldProcess) {
  LinkUnderTest t(catalog);
  AttachedProcess old_worker(t.link(), QV_TEST_WORKER, {"--raw"});
  wait_ready(t);
  auto waiting = call_in_background(t.handle, "never", 1);
  // Attached without ending the old process first, so the attach itself has to fail the waiting
  // call. The old worker is still alive, and "never" would otherwise leave its caller waiting for
  // the 20 s time-out.
  AttachedProcess new_worker(t.link(), QV_TEST_WORKER);
  EXPECT_EQ(call_error(waiting.get()).message, "the worker was replaced before answering; try again shortly");
  // Needed a second time: the earlier wait was for the old process's manifest, and calls are
  // refused until the new one has sent its own.
  wait_ready(t);
  EXPECT_TRUE(call_worker(t.handle, "echo", test_context(), 1));
}

}  // namespace
}  // namespace qv
