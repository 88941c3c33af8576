/*
 * Makes temporary folders tied to an object's lifetime and runs sqlite3 and python3 as child
 * processes. Both wrappers only build an argument list; one shared runner feeds the input,
 * collects the output until the pipe closes and then waits for the exit status. If anything fails
 * before the child has started, the result keeps its status of -1 and empty output, so a caller
 * has to look at the status.
 */
#include "qvserver/tests/store/support/store_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace qv::store_test {

TempFolder::TempFolder() {
  // `mkdtemp` replaces the X's in place, so the string itself holds the final name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-store-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Runs argv with `input` on standard input (from a file) and collects standard output.
Run run_program(const std::vector<std::string>& argv, const std::string& input) {
  Run result;
  // With a file, long input can't block this side while the child is itself blocked on its output,
  // as two pipes could.
  char in_name[] = "/tmp/qv-store-in-XXXXXX";
  const int in_fd = ::mkstemp(in_name);
  if (in_fd < 0) return result;
  ::unlink(in_name);
  // A write may take only part of the input, so `done` moves on by what was taken. The child
  // shares this file offset, hence the rewind after the loop.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in_fd, input.data() + done, input.size() - done);
    if (n <= 0) {
      ::close(in_fd);
      return result;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in_fd, 0, SEEK_SET);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_fd);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The pointers lead into the strings of `argv`, which outlive the call; the list must end with a
  // null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_fd);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return result;
  }
  char buf[4096];
  // The read returns 0 only once every write end is closed, which is why this process closed its
  // own copy first.
  for (;;) {
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 3 gives 3; death by a signal gives -1, the same as a program that never
  // started.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

Run sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return run_program({"sqlite3", "-batch", db.string()}, sql);
}

Run python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, "");
}

}  // namespace qv::store_test
