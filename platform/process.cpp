#include "platform/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace qv::platform {

namespace {

constexpr idtype_t id_pidfd = static_cast<idtype_t>(3);  // P_PIDFD
constexpr std::size_t child_stack_bytes = 256 * 1024;

std::string system_text(int err) { return std::system_category().message(err); }

// The soft descriptor limit before `raise_descriptor_limit`; 0 until it ran.
std::atomic<std::uint64_t> started_soft_limit{0};

// Everything the child needs, prepared before the clone: it only reads it.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int fds[3];     // become 0, 1 and 2; each is 3 or above
  int job_fd;     // a job's cgroup.procs, or -1
  int status_fd;  // close-on-exec; gets a `ChildReport` when a step fails
  pid_t parent;
  bool set_nofile;  // the descriptor limit the server started with is given back
  struct rlimit nofile;
};

// What the child tells the parent through the status pipe before its exec: the join of its job
// failed (it goes on without), or a step failed and it ends.
struct ChildReport {
  int fatal;
  int err;
};

// The kernel's own sigaction record (what rt_sigaction takes).
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

// Runs in the child, on its own stack but in the server's memory until the exec: raw system
// calls only, no allocation, no library state, no instrumentation.
__attribute__((no_sanitize("address", "undefined", "thread"))) int child_main(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  ChildReport report{1, 0};
  KernelSigaction dfl{};  // SIG_DFL, no flags, empty mask
  unsigned long empty_mask = 0;
  if (plan.job_fd >= 0 && syscall(SYS_write, plan.job_fd, "0", 1) != 1) {
    ChildReport unjoined{0, errno};
    syscall(SYS_write, plan.status_fd, &unjoined, sizeof unjoined);
  }
  if (syscall(SYS_setpgid, 0, 0) < 0) goto failed;
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) goto failed;
  if (syscall(SYS_getppid) != plan.parent) {
    errno = ESRCH;
    goto failed;
  }
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask) < 0) goto failed;
  for (int target = 0; target < 3; ++target) {
    if (syscall(SYS_dup3, plan.fds[target], target, 0) < 0) goto failed;
  }
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) < 0) goto failed;
  if (syscall(SYS_chdir, plan.cwd) < 0) goto failed;
  if (plan.set_nofile) syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan.nofile, nullptr);
  // A program never holds the server's ambient capabilities (such as the right to bind ports
  // below 1024 a service manager gives it); a kernel without them has none to clear.
  syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  syscall(SYS_execve, plan.path, plan.argv, plan.envp);
failed:
  report.err = errno;
  syscall(SYS_write, plan.status_fd, &report, sizeof report);
  syscall(SYS_exit, 127);
  return 127;
}

// The C library's own clone. A thread sanitizer's clone handles every clone as a fork, and
// its fork handling in a child that shares the server's memory would wreck the parent's state.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFunction libc_clone() {
  static const CloneFunction fn = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    void* symbol = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneFunction>(symbol) : CloneFunction(&::clone);
  }();
  return fn;
}

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("making a pipe: " + system_text(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// Moves a descriptor the child will dup onto 0, 1 or 2 above them, so no dup clobbers another.
Result<void> lift_above_standard(UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return fail("moving a descriptor: " + system_text(errno));
  fd.reset(lifted);
  return {};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::filesystem::path own_program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

std::string exit_status_text(ExitStatus status) {
  if (!status.signaled) return "exit code: " + std::to_string(status.code);
  const char* abbrev = ::sigabbrev_np(status.code);
  return "signal: " + std::to_string(status.code) + " (" +
         (abbrev != nullptr ? "SIG" + std::string(abbrev) : std::string("unknown")) + ")";
}

std::string_view path_of_environment(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return {};
}

Result<std::filesystem::path> find_command(std::string_view command, std::string_view child_path,
                                           const std::filesystem::path& cwd) {
  if (command.empty()) return fail(system_text(ENOENT));
  if (command.find('/') != std::string_view::npos) {
    std::filesystem::path p(command);
    return p.is_absolute() ? p : cwd / p;
  }
  for (const auto& folder : command_folders(child_path, cwd)) {
    auto candidate = folder / std::string(command);
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(system_text(ENOENT));
}

std::vector<std::filesystem::path> command_folders(std::string_view child_path, const std::filesystem::path& cwd) {
  std::vector<std::filesystem::path> folders;
  auto add = [&](std::string_view text) {
    std::filesystem::path dir(text);
    if (dir.is_relative()) dir = cwd / dir;
    if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(std::move(dir));
  };
  auto add_list = [&](std::string_view list) {
    while (!list.empty()) {
      const auto colon = list.find(':');
      if (colon != 0) add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  };
  add_list(child_path);
  if (auto own = own_program_folder(); !own.empty()) add(own.string());
  add_list("/usr/local/bin:/usr/bin:/bin");
  if (const char* server_path = std::getenv("PATH")) add_list(server_path);
  return folders;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      job_error(std::move(o.job_error)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    end();
    stdin_pipe = std::move(o.stdin_pipe);
    stdout_pipe = std::move(o.stdout_pipe);
    stderr_pipe = std::move(o.stderr_pipe);
    job_error = std::move(o.job_error);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end(); }

ExitStatus ChildProcess::reap() {
  siginfo_t info{};
  while (::waitid(id_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_.reset();
  if (info.si_code == CLD_EXITED) return ExitStatus{false, info.si_status};
  return ExitStatus{true, info.si_status};
}

Result<std::optional<ExitStatus>> ChildProcess::poll_exit() {
  if (pid_ <= 0) return fail("the process was already reaped");
  siginfo_t info{};
  if (::waitid(id_pidfd, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(system_text(errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ::kill(-pid_, SIGKILL);  // the group, while the unreaped leader still holds its id
  return std::optional<ExitStatus>(reap());
}

void ChildProcess::end() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U);
  reap();
}

Result<ChildProcess> spawn_process(const ProcessSpec& request) {
  auto path = find_command(request.command, path_of_environment(request.environment), request.cwd);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string path_text = path->string();
  std::string cwd_text = request.cwd.string();
  std::vector<std::string> argv_texts;
  argv_texts.reserve(request.args.size() + 1);
  argv_texts.push_back(request.command);
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = request.environment;
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  ChildProcess child;
  UniqueFd child_in, child_out, child_err, status_read, status_write;
  if (request.pipe_stdin) {
    if (auto r = make_pipe(child_in, child.stdin_pipe); !r) return std::unexpected(r.error());
  } else {
    child_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_in) return fail("opening /dev/null: " + system_text(errno));
  }
  for (auto [parent_end, child_end] : {std::pair{&child.stdout_pipe, &child_out},
                                       std::pair{&child.stderr_pipe, &child_err}}) {
    if (auto r = make_pipe(*parent_end, *child_end); !r) return std::unexpected(r.error());
  }
  if (auto r = make_pipe(status_read, status_write); !r) return std::unexpected(r.error());
  for (UniqueFd* fd : {&child_in, &child_out, &child_err}) {
    if (auto r = lift_above_standard(*fd); !r) return std::unexpected(r.error());
  }

  ChildPlan plan{path_text.c_str(), argv.data(), envp.data(), cwd_text.c_str(),
                 {child_in.get(), child_out.get(), child_err.get()}, request.join_job, status_write.get(),
                 ::getpid(), false, {}};
  if (const auto limits = descriptor_limits(); limits.started_soft < limits.soft) {
    plan.set_nofile = true;
    plan.nofile.rlim_cur = limits.started_soft;
    plan.nofile.rlim_max = limits.hard;
  }
  void* stack = ::mmap(nullptr, child_stack_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail("making the child's stack: " + system_text(errno));
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const pid_t pid = libc_clone()(child_main, static_cast<char*>(stack) + child_stack_bytes,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, child_stack_bytes);
  if (pid < 0) return fail(system_text(clone_errno));
  child.pid_ = pid;
  child.pidfd_.reset(pidfd);
  status_write.reset();
  child_in.reset();
  child_out.reset();
  child_err.reset();

  // Reports until the exec closes the pipe (each is written whole: a pipe write this small is).
  for (;;) {
    ChildReport report{};
    const ssize_t got = ::read(status_read.get(), &report, sizeof report);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof report)) break;
    if (!report.fatal) {
      child.job_error = system_text(report.err);
      continue;
    }
    child.reap();
    return fail(system_text(report.err));
  }
  return child;
}

DescriptorLimits descriptor_limits() {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return {};
  const std::uint64_t started = started_soft_limit.load();
  return {now.rlim_cur, now.rlim_max, started != 0 ? started : now.rlim_cur};
}

DescriptorLimits raise_descriptor_limit() {
  struct rlimit now {};
  if (started_soft_limit.load() == 0 && ::getrlimit(RLIMIT_NOFILE, &now) == 0) {
    std::uint64_t expected = 0;
    if (started_soft_limit.compare_exchange_strong(expected, now.rlim_cur) && now.rlim_cur < now.rlim_max) {
      struct rlimit raised = now;
      raised.rlim_cur = now.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        // An unlimited hard limit: as far as the kernel lets one process go.
        std::uint64_t most = 0;
        if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
          if (std::fscanf(f, "%lu", &most) != 1) most = 0;
          std::fclose(f);
        }
        if (most > now.rlim_cur && most < now.rlim_max) {
          raised.rlim_cur = most;
          (void)::setrlimit(RLIMIT_NOFILE, &raised);
        }
      }
    }
  }
  return descriptor_limits();
}

}  // namespace qv::platform
