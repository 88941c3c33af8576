// Child processes, our Linux form of starting a program in a job that ends with it. Each child
// runs in a process group of its own, joins the job it is given (platform/job.hpp), dies with
// the thread that started it (a parent-death signal), and keeps only descriptors 0, 1 and 2
// across its exec. The server never forks
// itself for this: the child is cloned sharing its memory until the exec, as posix_spawn does.
//
// Nothing else in the server may reap a child (no waitpid(-1), SIGCHLD never ignored): each
// `ChildProcess` reaps its own through its pidfd.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace qv::platform {

// The descriptor limit. The server raises its soft limit to the hard one at its start, and its
// children get back the soft limit it started with: a program that uses select() or walks every
// descriptor up to its limit relies on the usual one.
struct DescriptorLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  std::uint64_t started_soft = 0;  // the soft limit before the raise (the children's)
};
// Raises the soft limit to the hard one (once; later calls change nothing) and answers the limits.
DescriptorLimits raise_descriptor_limit();
// The limits now; `started_soft` is the soft limit before the raise, or the soft limit itself.
DescriptorLimits descriptor_limits();

// What to start. `command` is found as `find_command` says; the arguments reach the child
// unchanged; `environment` holds "NAME=value" entries and is the child's whole environment.
struct ProcessSpec {
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::vector<std::string> environment;
  bool pipe_stdin = false;  // else the child reads /dev/null
  // The cgroup.procs of a job (`Job::join_fd`) that the child joins before its exec; -1: none.
  int join_job = -1;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // killed by signal `code`; else exited with status `code`
  int code = 0;
};
// "exit code: 1", "signal: 9 (SIGKILL)".
std::string exit_status_text(ExitStatus status);

// The file a command names. A name without a slash is looked up in the folders of `child_path`
// (the PATH the child receives), the folder of the server's own program, /usr/local/bin,
// /usr/bin, /bin, and then the server's own PATH; the first regular executable file wins.
// A command with a folder part is used as given, a relative one counted from `cwd`.
// An error holds the system's text ("No such file or directory").
Result<std::filesystem::path> find_command(std::string_view command, std::string_view child_path,
                                           const std::filesystem::path& cwd);

// The folders `find_command` looks for a command without a folder part in, in that order, each
// once, a relative one counted from `cwd`.
std::vector<std::filesystem::path> command_folders(std::string_view child_path, const std::filesystem::path& cwd);

// The value of "PATH" (spelled exactly so) in a "NAME=value" list, or empty.
std::string_view path_of_environment(const std::vector<std::string>& environment);

// A started child. Dropping it ends the child's group and the child, then reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  // The parent's ends of the child's pipes (invalid once taken, or for stdin without a pipe).
  UniqueFd stdin_pipe;   // write end
  UniqueFd stdout_pipe;  // read end
  UniqueFd stderr_pipe;  // read end
  // Why the child couldn't join the job it was given (the system's text); it runs without then.
  // Empty when it joined, or had no job.
  std::string job_error;

  // Asks, without waiting, whether the child ended. When it did, its group is killed while the
  // unreaped child still holds the group's id, then it is reaped and its status given.
  Result<std::optional<ExitStatus>> poll_exit();
  // Kills the group and the child itself, then reaps it. Safe to call when already reaped.
  void end();

 private:
  friend Result<ChildProcess> spawn_process(const ProcessSpec& request);
  ExitStatus reap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// Starts a child. A failure (the command not found, a working folder that doesn't exist, an
// exec refused) is an error holding the system's text; nothing is left running then.
Result<ChildProcess> spawn_process(const ProcessSpec& request);

}  // namespace qv::platform
