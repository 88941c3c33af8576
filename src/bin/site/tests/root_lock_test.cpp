// The server root's lock: a second taker is refused with the holder's process ID, and a program
// started while the lock is held doesn't keep it once the server lets go.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/bin/site/root_lock.hpp"

extern char** environ;

namespace qv::site {
namespace {

namespace fs = std::filesystem;

class RootLockTest : public ::testing::Test {
 protected:
  RootLockTest() {
    std::string pattern = (fs::temp_directory_path() / "qv-root-lock-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  ~RootLockTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string lock_file_text() const {
    std::ifstream in(root / kRootLockFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root;
};

TEST_F(RootLockTest, ASecondTakerIsRefusedWithTheHoldersProcessId) {
  auto first = lock_server_root(root);
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(lock_file_text(), std::to_string(::getpid()) + "\n");
  // flock belongs to the open file, so a second opening in this very process is refused too.
  auto second = lock_server_root(root);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().one_line(), root.string() + " is in use by a server already running there (process " +
                                           std::to_string(::getpid()) + ")");
  first->reset();
  EXPECT_TRUE(lock_server_root(root)) << "free again once released";
}

TEST_F(RootLockTest, AProgramStartedMeanwhileDoesntInheritTheLock) {
  auto held = lock_server_root(root);
  ASSERT_TRUE(held) << held.error().one_line();
  pid_t child = 0;
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "120";
  char* argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_program, nullptr, nullptr, argv, environ), 0);
  held->reset();
  auto again = lock_server_root(root);
  EXPECT_TRUE(again) << "the child holds the lock: " << again.error().one_line();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(RootLockTest, AMissingRootIsAnErrorNamingTheFile) {
  auto lock = lock_server_root(root / "gone");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().one_line(),
            "opening the lock file " + (root / "gone" / kRootLockFile).string() + ": No such file or directory");
}

}  // namespace
}  // namespace qv::site
