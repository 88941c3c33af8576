// The stop flag's wake-up descriptor: readable once the flag is set, whenever it was made.
#include "qvserver/src/lib/stop_flag.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(StopFlag, WakeDescriptorTurnsReadableWithTheFlagAndStaysSo) {
  StopFlag before;
  const int fd = before.wake_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(before.wake_fd(), fd);  // one descriptor per flag
  EXPECT_FALSE(readable(fd, 0));
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    set_stop_flag(before);
  });
  EXPECT_TRUE(readable(fd, 5000));  // a waiter in poll wakes
  setter.join();
  EXPECT_TRUE(readable(fd, 0));  // and every later wait sees it too

  StopFlag after;  // made after the flag was set
  set_stop_flag(after);
  EXPECT_TRUE(readable(after.wake_fd(), 0));
  EXPECT_TRUE(wait_stop_flag(after, 0ms));
}

}  // namespace
}  // namespace qv
