// A child program with pipes on its standard input and output and its standard error in a
// file, for tests that speak the worker protocol to a real process. Every wait has a time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv::worker::test_support {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // Starts `args[0]` with the rest as its arguments; aborts the test program on failure.
  explicit ChildProcess(std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all bytes to the child's standard input (false on an error or after the time-out).
  bool send(std::string_view bytes, std::chrono::milliseconds timeout = 60s);
  bool send_frame(const Json& message);
  // Closes our end of the child's standard input (the child sees the end of its input).
  void close_input();
  // Closes our end of the child's standard output (its next write fails).
  void close_output();

  // Exactly `n` bytes of the child's standard output; none on its end or after the time-out.
  std::optional<std::string> read_bytes(std::size_t n, std::chrono::milliseconds timeout = 60s);
  // One whole frame (header and body).
  std::optional<std::string> read_frame_bytes(std::chrono::milliseconds timeout = 60s);
  // One frame's body parsed as JSON.
  std::optional<Json> read_frame(std::chrono::milliseconds timeout = 60s);
  // Whether the child's standard output ends (with no further bytes) within the time-out.
  bool output_ends(std::chrono::milliseconds timeout = 60s);

  // The exit status (128 + signal for a signalled end); none when it doesn't end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s);
  // Everything the child wrote to its standard error so far.
  std::string error_text() const;

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;   // our end of the child's standard input
  int out_ = -1;  // our end of the child's standard output
  std::string err_path_;
  std::string pending_;
  bool ended_ = false;
  std::optional<int> status_;
};

// The frame bytes of a body given as text (so a test can send bodies that aren't JSON).
std::string raw_frame(std::string_view body);

}  // namespace qv::worker::test_support
