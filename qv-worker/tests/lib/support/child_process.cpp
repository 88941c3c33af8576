/*
 * Runs a child program behind two pipes and a temporary file. Our pipe ends are non-blocking:
 * sending and receiving try the system call first, then poll for the time left until a deadline.
 * Reads go through fill, which gathers bytes in pending_ until there are enough; the readers cut
 * their part off the front, so extra bytes wait for the next call. The exit status is collected
 * from the system once and kept for later calls.
 */
#include "qv-worker/tests/lib/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "qv-worker/src/lib/frame.hpp"

extern char** environ;

namespace qv::worker::test_support {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "child_process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Never negative, because poll takes a negative time-out as "wait forever".
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string raw_frame(std::string_view body) {
  std::string out = frame_header(body.size());
  out += body;
  return out;
}

ChildProcess::ChildProcess(std::vector<std::string> args) {
  int in_pipe[2];
  int out_pipe[2];
  // With close-on-exec the child doesn't inherit our pipe ends. If it held a writing end of its
  // own input, it would never see that input end. The copies made on descriptors 0 and 1 don't
  // carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe");
  char path[] = "/tmp/qv-child-stderr-XXXXXX";
  const int err_fd = ::mkstemp(path);
  if (err_fd < 0) die("mkstemp");
  err_path_ = path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> argv;
  // The pointers lead into args, which therefore has to outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child starts with SIGPIPE as a fresh program has it, whatever this process does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // An ignored signal stays ignored across exec, and this constructor ends by ignoring SIGPIPE, so
  // without the flag a second child would start with it ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  if (rc != 0) {
    // posix_spawn returns its error number, while die reads errno.
    errno = rc;
    die("posix_spawn");
  }
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  ::fcntl(in_, F_SETFL, O_NONBLOCK);
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  // Our own writes to a child that has gone must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  close_input();
  close_output();
  // The closed pipes give the child a chance to end by itself; only one that is still running
  // after 5 seconds is killed.
  if (!status_ && !wait_exit(5s)) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(5s);
  }
  ::unlink(err_path_.c_str());
}

// The time-out covers the whole call, not each write. After a false result, part of the bytes may
// already have reached the child.
bool ChildProcess::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{in_, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  }
  return true;
}

bool ChildProcess::send_frame(const Json& message) {
  auto bytes = encode_frame(message);
  return bytes && send(*bytes);
}

void ChildProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

// Makes pending_ hold at least n bytes. On failure the bytes received so far stay there, so a
// later call can go on from them.
bool ChildProcess::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (pending_.size() < n) {
    if (ended_ || out_ < 0) return false;
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got > 0) {
      pending_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      // Remembered, so that later calls fail at once without another read.
      ended_ = true;
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  }
  return true;
}

std::optional<std::string> ChildProcess::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
  if (!fill(n, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::optional<std::string> ChildProcess::read_frame_bytes(std::chrono::milliseconds timeout) {
  // Header and body share one deadline, so a slow header leaves less time for the body.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(4, deadline)) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(pending_.data());
  // Low byte first: 1f 00 00 00 is 31. The top byte is widened before its shift, since from 128 up
  // it wouldn't fit an int.
  const std::size_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::size_t>(h[3]) << 24);
  if (!fill(4 + n, deadline)) return std::nullopt;
  std::string out = pending_.substr(0, 4 + n);
  pending_.erase(0, 4 + n);
  return out;
}

std::optional<Json> ChildProcess::read_frame(std::chrono::milliseconds timeout) {
  auto bytes = read_frame_bytes(timeout);
  if (!bytes) return std::nullopt;
  Json v = Json::parse(bytes->substr(4), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

bool ChildProcess::output_ends(std::chrono::milliseconds timeout) {
  // Asks for one byte more than is held, so fill can succeed only if new output comes. Time
  // running out or unread bytes also give false.
  return !fill(pending_.size() + 1, std::chrono::steady_clock::now() + timeout) && ended_ && pending_.empty();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Kept because a child can be waited for only once. An end by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string ChildProcess::error_text() const {
  std::ifstream in(err_path_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qv::worker::test_support
