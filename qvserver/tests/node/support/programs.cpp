/*
 * Runs helper programs and reads their output through pipes. program_output() collects everything
 * until the output ends, while HeldProgram keeps a child with an open stdin and waits for a text
 * that shows it is ready. hold_port() and hold_write_lock() use this to occupy a port or a
 * database from another process.
 */
#include "qvserver/tests/node/support/programs.hpp"

#include <poll.h>
#include <unistd.h>

#include <filesystem>

namespace qv::test {

namespace {

platform::ProcessSpec process_request(const std::string& command, const std::vector<std::string>& args,
                           bool pipe_stdin) {
  return {command,
          args,
          std::filesystem::temp_directory_path(),
          {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
          pipe_stdin};
}

// Reads the descriptor until it ends or (with a non-empty `until`) the text holds `until`.
std::string read_from(int fd, const std::string& until) {
  std::string out;
  char buf[4096];
  // The whole text is searched after each read, so an `until` split over two reads is still found.
  // No time limit applies: the program must print it or end.
  while (until.empty() || out.find(until) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t occurrences(std::string_view text, std::string_view of) {
  std::size_t n = 0;
  // Counts without overlap: "aa" occurs once in "aaa". `of` must not be empty, or the search would
  // never advance.
  for (auto at = text.find(of); at != std::string_view::npos; at = text.find(of, at + of.size())) ++n;
  return n;
}

}  // namespace

std::string program_output(const std::string& command, const std::vector<std::string>& args) {
  auto child = platform::spawn_process(process_request(command, args, false));
  if (!child) return {};
  return read_from(child->stdout_pipe.get(), "");
}

HeldProgram::HeldProgram(const std::string& command, const std::vector<std::string>& args,
                         const std::string& input, const std::string& ready) {
  auto child = platform::spawn_process(process_request(command, args, true));
  if (!child) return;
  child_ = std::move(*child);
  // Empty input writes 0 of 0 bytes, which counts as success, so hold_port() goes on to wait for
  // its text.
  if (!write(input)) return;
  output_ = read_from(child_.stdout_pipe.get(), ready);
  ready_ = output_.find(ready) != std::string::npos;
}

bool HeldProgram::write(std::string_view text) {
  return ::write(child_.stdin_pipe.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool HeldProgram::read_until(std::string_view text, std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count covers all output so far, including what the constructor read: waiting for a second
  // "locked" takes a count of 2.
  while (occurrences(output_, text) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{child_.stdout_pipe.get(), POLLIN, 0};
    // Polling first keeps the read from blocking past the limit; less than a whole millisecond
    // left rounds to 0 and ends the wait.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(child_.stdout_pipe.get(), buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

HeldProgram hold_port(std::uint16_t port) {
  // The flush matters because Python buffers output to a pipe, and the script then blocks on
  // stdin, holding the port until that closes.
  return HeldProgram("/usr/bin/python3",
                     {"-c",
                      "import socket, sys\n"
                      "s = socket.socket()\n"
                      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                      "s.listen()\n"
                      "print('listening', flush=True)\n"
                      "sys.stdin.read()\n",
                      std::to_string(port)},
                     "", "listening");
}

HeldProgram hold_write_lock(const std::string& db) {
  // BEGIN IMMEDIATE takes the write lock at once, and -bail stops at a failed BEGIN, so the SELECT
  // prints only with the lock held.
  return HeldProgram("sqlite3", {"-batch", "-bail", db}, "BEGIN IMMEDIATE;\nSELECT 'locked';\n", "locked");
}

}  // namespace qv::test
