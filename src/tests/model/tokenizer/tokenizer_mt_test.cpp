// Encodes and decodes from several threads at once on one loaded tokenizer: every thread gets
// the ids that one thread alone gets.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.hpp"
#include "src/model/tokenizer/tokenizer.hpp"
#include "src/tests/model/tokenizer/support/reference.hpp"

namespace qv {
namespace {

// The expected ids are computed on this thread before a worker starts; after that the workers only
// read them and the shared tokenizer.
TEST(Concurrent, EncodesGiveTheSameIdsOnEveryThread) {
  const Tokenizer& tokenizer = test::real_tokenizer();
  const std::vector<std::string> texts = {
      "Hello World, it's a test of 12345 tokens.", "<|im_start|>user\nWhat's up?<|im_end|>\n",
      "日本語のテキスト 👨‍👩‍👧", "caf\x65\xcc\x81 \u00a0\u3000 tabs\t\tand\r\nlines", "def f(x):\n    return x ** 2\n",
      "العربية नमस्ते I'LL DO IT"};
  std::vector<std::vector<std::uint32_t>> want;
  for (const auto& t : texts) want.push_back(*tokenizer.encode(t));

  constexpr int kThreads = 6;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  bool spawned = true;
  for (int n = 0; n < kThreads && spawned; ++n) {
    auto th = platform::spawn_thread("tokenize-" + std::to_string(n), [&, n] {
      for (int round = 0; round < 200; ++round) {
        // Thread n starts at text n and moves on by one each round, so threads in the same round
        // work on different texts.
        const std::size_t i = static_cast<std::size_t>(round + n) % texts.size();
        const auto ids = tokenizer.encode(texts[i]);
        // Workers count failures in an atomic and leave the judging to the main thread after the
        // joins.
        if (!ids || *ids != want[i] || tokenizer.decode(*ids).empty()) ++mismatches;
      }
    });
    spawned = th.has_value();
    EXPECT_TRUE(spawned) << th.error().one_line();
    if (spawned) threads.push_back(std::move(*th));
  }
  // Joining comes before ASSERT_TRUE, which returns at once on failure: destroying a joinable
  // std::thread ends the program.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(spawned);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qv
