/*
 * Checks that a spawned thread reports its whole name while the kernel's copy is cut to 15 bytes,
 * and that two random fills of 32 bytes differ.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/random.hpp"
#include "platform/thread.hpp"

namespace qv::platform {
namespace {

TEST(Thread, KeepsTheFullNameAndTheKernelSeesFifteenBytes) {
  std::string seen_full;
  char seen_kernel[32] = {};
  auto t = spawn_thread("a-rather-long-thread-name", [&] {
    seen_full = current_thread_name();
    pthread_getname_np(pthread_self(), seen_kernel, sizeof seen_kernel);
  });
  ASSERT_TRUE(t.has_value());
  // The thread writes the locals by reference, so they are read after the join.
  t->join();
  EXPECT_EQ(seen_full, "a-rather-long-thread-name");
  EXPECT_STREQ(seen_kernel, "a-rather-long-t");
}

TEST(Random, FillsDifferentBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qv::platform
