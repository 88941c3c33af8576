// The model API's guards: rate windows on a test clock, the generation slot with threads, the
// answer cache's order, the answer key, and the body reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/thread.hpp"
#include "src/bin/site/model_guards.hpp"
#include "src/bin/site/prompt_body.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The table reads time through a lambda that holds `now` by reference, so adding to `now` moves
// its clock without any sleeping. The limit is passed with each check, and the count belongs to
// the pair of client and bucket.
TEST(RateTable, FixedWindowsCountingRefusals) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  RateTable rates([&] { return now; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rates.check("1.2.3.4", "model", 3)) << i;
  EXPECT_FALSE(rates.check("1.2.3.4", "model", 3));
  EXPECT_TRUE(rates.check("1.2.3.4", "tokenize", 3));  // another bucket
  EXPECT_TRUE(rates.check("::1", "model", 3));         // another client
  now += 59s;
  EXPECT_FALSE(rates.check("1.2.3.4", "model", 3));  // still the first window, still counted
  // 59 s and 1 s make 60 s since the first check, which is where the window ends and the count
  // starts over.
  now += 1s;
  EXPECT_TRUE(rates.check("1.2.3.4", "model", 3));  // a new window with count 1
  EXPECT_TRUE(rates.check("1.2.3.4", "model", 3));
  EXPECT_TRUE(rates.check("1.2.3.4", "model", 3));
  EXPECT_FALSE(rates.check("1.2.3.4", "model", 3));
}

TEST(RateTable, PurgesOldWindowsAboveTenThousand) {
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  RateTable rates([&] { return now; });
  // The loop runs from 0 to 10,000 inclusive, so 10,001 clients are recorded, one above the mark
  // at which old windows are looked for.
  for (int i = 0; i <= 10'000; ++i) rates.check("c" + std::to_string(i), "model", 30);
  now += 30s;
  rates.check("fresh", "model", 30);
  EXPECT_EQ(rates.size(), 10'002u);  // above the mark, but nothing is old yet
  // Now the first 10,001 windows are 60 s old and go, while "fresh" is only 30 s old and stays.
  // With "later" that leaves two.
  now += 30s;
  rates.check("later", "model", 30);
  EXPECT_EQ(rates.size(), 2u);  // the 10,001 first ones started 60 s ago
}

// The test thread holds the slot while eight threads fill the queue behind it, so its own second
// attempt would be the ninth waiter.
TEST(GenerationSlot, TheNinthWaiterIsRefusedAtOnce) {
  GenerationSlot slot(30s);
  auto held = slot.acquire();
  ASSERT_TRUE(held);
  std::vector<std::thread> waiters;
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i) {
    auto t = platform::spawn_thread("slot-waiter", [&] {
      // `h` lives until the end of the if statement, so a waiter counts itself while holding the
      // slot and then passes it on to the next.
      if (auto h = slot.acquire()) ++got;
    });
    ASSERT_TRUE(t);
    waiters.push_back(std::move(*t));
  }
  // Starting a thread doesn't mean it has reached the queue yet, so the count is polled. The
  // deadline turns a waiter that never arrives into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (slot.waiting() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(slot.waiting(), 8u);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.acquire());
  // The slot's own wait is 30 s, so an answer within 5 s shows that the refusal came from the full
  // queue and not from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  held.reset();  // each waiter in turn takes the slot and gives it back
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 8);
  EXPECT_FALSE(slot.busy());
  EXPECT_EQ(slot.waiting(), 0u);
}

// The second attempt comes from the thread that already holds the slot, so nothing can free it and
// the 50 ms must run out. A waiter that gives up also has to leave the queue, or it would use up
// one of the eight places for good.
TEST(GenerationSlot, AWaiterTimesOut) {
  GenerationSlot slot(50ms);
  auto held = slot.acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(slot.acquire());
  EXPECT_EQ(slot.waiting(), 0u);
  held.reset();
  EXPECT_TRUE(slot.acquire());
}

TEST(GenerationSlot, ReleasedWhenARunThrows) {
  GenerationSlot slot(50ms);
  try {
    // `held` is destroyed while the exception leaves the block, before the handler runs, and that
    // alone must free the slot.
    auto held = slot.acquire();
    throw std::runtime_error("run failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.busy());
}

// The cache is full at 200 entries. Neither storing "k0" again nor looking it up moves it back in
// the order, so the next new key, "k200", pushes out "k0" and leaves "k1".
TEST(AnswerCache, OldestOutFirstAndReplacingKeepsThePlace) {
  AnswerCache cache;
  auto text = [](int i) { return std::make_shared<const std::string>("answer " + std::to_string(i)); };
  for (int i = 0; i < 200; ++i) cache.store("k" + std::to_string(i), text(i));
  cache.store("k0", text(1000));  // replaced, still the oldest
  EXPECT_EQ(*cache.lookup("k0"), "answer 1000");
  EXPECT_EQ(cache.size(), 200u);
  cache.store("k200", text(200));
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_EQ(cache.lookup("k0"), nullptr);
  EXPECT_NE(cache.lookup("k1"), nullptr);
  EXPECT_NE(cache.lookup("k200"), nullptr);
}

TEST(AnswerKey, DifferentRequestsNeverShareAKey) {
  const auto plain = answer_key(false, true, std::nullopt, 1.0, 0, false, "A");
  // No adapter and an adapter with an empty name are two different requests.
  EXPECT_NE(plain, answer_key(false, true, std::string(), 1.0, 0, false, "A"));
  // Joined with bars alone, both requests would read alpha|1|0|false|P|1|0|false|Q. The length
  // written before the adapter name keeps them apart.
  EXPECT_NE(answer_key(false, true, std::string("alpha"), 1.0, 0, false, "P|1|0|false|Q"),
            answer_key(false, true, std::string("alpha|1|0|false|P"), 1.0, 0, false, "Q"));
  EXPECT_NE(plain, answer_key(true, true, std::nullopt, 1.0, 0, false, "A"));
  EXPECT_NE(plain, answer_key(false, false, std::nullopt, 1.0, 0, false, "A"));
  EXPECT_NE(plain, answer_key(false, true, std::nullopt, 0.5, 0, false, "A"));
  EXPECT_NE(plain, answer_key(false, true, std::nullopt, 1.0, 1, false, "A"));
  EXPECT_NE(plain, answer_key(false, true, std::nullopt, 1.0, 0, true, "A"));
  EXPECT_EQ(plain, answer_key(false, true, std::nullopt, 1.0, 0, false, "A"));
  // Both free texts carry their length: 1 for "a" and 3 for "p q", where the space counts.
  EXPECT_EQ(answer_key(false, true, std::string("a"), 0.5, 3, false, "p q"),
            "false|true|adapter:1:a|0.5|3|false|3:p q");
}

TEST(PromptBody, ReadsBothFormsAndRefusesTheRest) {
  // Fields may come in any order, and the unknown field "x" is skipped together with what is
  // nested in it. The number for "generate" is the largest that 64 bits hold.
  auto full = parse_prompt_body(
      R"( {"every":true,"x":{"deep":[1,{"y":null}]},"prompt":"hi","attention":false,"adapter":"a","strength":-0.25,"generate":18446744073709551615} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->prompt, "hi");
  EXPECT_FALSE(full->attention);
  EXPECT_EQ(full->adapter, "a");
  EXPECT_EQ(full->strength, -0.25);
  EXPECT_EQ(full->generate, UINT64_MAX);
  EXPECT_TRUE(full->every);

  // An empty prompt is accepted, but a missing one is refused below. A null adapter counts as
  // none.
  auto defaults = parse_prompt_body(R"({"prompt":"","adapter":null})");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->attention);
  EXPECT_FALSE(defaults->adapter);
  EXPECT_EQ(defaults->strength, 1.0);
  EXPECT_EQ(defaults->generate, 0u);
  EXPECT_FALSE(defaults->every);

  // The array form goes by position: prompt, attention, adapter, strength, generate, every.
  // Trailing items may be left out, and the empty adapter name is kept as a name, unlike null.
  auto array = parse_prompt_body(R"(["p", false, "", 2])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->adapter, "");
  EXPECT_EQ(array->strength, 2.0);
  EXPECT_TRUE(parse_prompt_body(R"(["p",true,null,1,2,true])"));

  // A known field given twice, a wrong type, an eighth-power style number for "generate", a
  // strength too large for a double, a seventh array item and text after the value are each enough
  // to refuse the body.
  for (const char* bad : {
           "",
           "{}",
           "[]",
           R"({"attention":true})",
           R"({"prompt":"a","prompt":"a"})",
           R"({"prompt":"a","every":false,"every":false})",
           R"({"prompt":"a","generate":1.0})",
           R"({"prompt":"a","generate":1e2})",
           R"({"prompt":"a","generate":-1})",
           R"({"prompt":"a","generate":18446744073709551616})",
           R"({"prompt":"a","strength":"1"})",
           R"({"prompt":"a","strength":1e400})",
           R"({"prompt":"a","strength":null})",
           R"({"prompt":"a","attention":1})",
           R"({"prompt":"a","adapter":3})",
           R"({"prompt":1})",
           R"(["p",true,null,1,2,true,7])",
           R"({"prompt":"a"} x)",
           R"({"prompt":"a"}{})",
           R"("a")",
       }) {
    EXPECT_FALSE(parse_prompt_body(bad)) << bad;
  }
  // The brackets open inside a field that would be skipped, and none of them closes, so skipping
  // has to end in a refusal as well.
  std::string deep = R"({"prompt":"a","x":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  EXPECT_FALSE(parse_prompt_body(deep));
}

}  // namespace
}  // namespace qv
