// Finding a child's command, and the texts of how a child ended.
#include "platform/process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qv-process-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Writes a tiny script and sets its mode with chmod, so the umask has no say in whether it is
  // executable.
  fs::path file(const std::string& name, bool executable) const {
    const auto p = path / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }
};

TEST(FindCommand, LooksInTheChildsPathFirstThenTheSystemFolders) {
  Folder a, b;
  a.file("qv-tool", false);  // not executable: passed over
  b.file("qv-tool", true);
  fs::create_directory(a.path / "qv-dir");  // a folder isn't a program
  // The `::` leaves an empty entry between the two folders; the search has to get past it, and
  // past the file in `a` that can't be executed, to reach `b`.
  const std::string path = a.path.string() + "::" + b.path.string();
  auto found = find_command("qv-tool", path, "/");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, b.path / "qv-tool");
  EXPECT_FALSE(find_command("qv-dir", a.path.string(), "/"));
  // Without it in the child's PATH, the system folders still hold sh.
  EXPECT_EQ(find_command("sh", "", "/").value().parent_path().filename(), "bin");
  auto missing = find_command("qv-no-such-tool", path, "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// A command with a slash in it skips the search path and is joined to the working folder, unless
// it is absolute. The `./` stays in the result: fs::path compares component by component, so a
// tidied path would not be equal.
TEST(FindCommand, UsesACommandWithAFolderAsGivenFromTheWorkingFolder) {
  EXPECT_EQ(find_command("./run.sh", "", "/srv/site").value(), fs::path("/srv/site/./run.sh"));
  EXPECT_EQ(find_command("bin/run", "", "/srv/site").value(), fs::path("/srv/site/bin/run"));
  EXPECT_EQ(find_command("/usr/bin/env", "", "/srv/site").value(), fs::path("/usr/bin/env"));
}

// The variable's name is matched with its case, so "Path=" counts as no search path and gives an
// empty text.
TEST(FindCommand, OnlyPathSpelledSoIsTheSearchPath) {
  Folder a;
  a.file("qv-tool", true);
  EXPECT_EQ(path_of_environment({"Path=" + a.path.string(), "HOME=/h"}), "");
  EXPECT_EQ(path_of_environment({"HOME=/h", "PATH=" + a.path.string()}), a.path.string());
}

TEST(ExitStatusText, TellsAnExitAndASignal) {
  // The first field tells whether a signal ended the child; the second is then the signal's
  // number, otherwise the exit code.
  EXPECT_EQ(exit_status_text({false, 0}), "exit code: 0");
  EXPECT_EQ(exit_status_text({false, 255}), "exit code: 255");
  EXPECT_EQ(exit_status_text({true, SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({true, SIGSEGV}), "signal: 11 (SIGSEGV)");
}

TEST(SpawnProcess, ReportsAProgramThatCantBeExecuted) {
  Folder a;
  a.file("not-runnable", false);
  // The file exists but has no execute bit, which stops even root. The failure has to come back
  // from spawn_process itself, not as the exit of a child that seemed to start.
  auto child = spawn_process(ProcessSpec{(a.path / "not-runnable").string(), {}, "/", {}, false});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "Permission denied");
}

}  // namespace
}  // namespace qv::platform
