// The application lock shared by the frame loop and another thread of the worker program
// (the tick thread), with locked and shared functions running on the loop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/thread.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace qv::worker {
namespace {

struct Counter {
  long value = 0;
};

TEST(WorkerLock, TheLoopAndATickThreadShareTheApplication) {
  constexpr int calls = 400;
  constexpr int ticks = 400;
  auto app = make_shared_app<Counter>();
  Worker<Counter> worker(app);
  worker.register_function("bump",
                           [](Counter& c, const Json&, const FunctionCall&) -> FunctionResult { return ++c.value; });
  worker.register_shared_function("wait", [](const SharedApp<Counter>& a, const Json&) -> FunctionResult {
    auto guard = a->lock();
    ++guard->value;
    guard.unlock();  // the slow part runs without the lock, as a network wait would
    std::this_thread::yield();
    guard.relock();
    return ++guard->value;
  });

  int to_worker[2];
  int from_worker[2];
  ASSERT_EQ(::pipe(to_worker), 0);
  ASSERT_EQ(::pipe(from_worker), 0);
  auto tick = platform::spawn_thread("tick", [app] {
    for (int i = 0; i < ticks; ++i) {
      auto guard = app->lock();
      ++guard->value;
    }
  });
  ASSERT_TRUE(tick);
  auto loop = platform::spawn_thread("frames", [&, w = std::move(worker)]() mutable {
    EXPECT_TRUE(serve(std::move(w), FrameChannel{to_worker[0], from_worker[1], 2}));
    ::close(from_worker[1]);
  });
  ASSERT_TRUE(loop);
  auto writer = platform::spawn_thread("writer", [&] {
    for (int i = 0; i < calls; ++i) {
      const char* name = i % 4 == 0 ? "wait" : "bump";
      ASSERT_TRUE(write_frame(to_worker[1], Json{{"function", name}, {"id", i}, {"type", "call"}}));
    }
    ::close(to_worker[1]);
  });
  ASSERT_TRUE(writer);

  FrameReader reader(from_worker[0]);
  int answers = 0;
  for (;;) {
    auto frame = reader.next();
    ASSERT_TRUE(frame);
    if (!*frame) break;
    EXPECT_EQ(answer_id(**frame), static_cast<std::uint64_t>(answers));  // in the order of the calls
    ++answers;
  }
  writer->join();
  loop->join();
  tick->join();
  EXPECT_EQ(answers, calls);
  EXPECT_EQ(app->lock()->value, ticks + calls + calls / 4);
  ::close(to_worker[0]);
  ::close(from_worker[0]);
}

}  // namespace
}  // namespace qv::worker
