// Programs the node tests run beside the node: a client run to its end, and a program kept
// running (holding a port or a database lock) until the test drops it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "qvserver/tests/support/event_wait.hpp"

namespace qv::test {

// Runs the program to its end and gives its standard output (empty when it couldn't start).
std::string program_output(const std::string& command, const std::vector<std::string>& args);

// A running program whose standard input stays open; dropping it ends the program.
class HeldProgram {
 public:
  // Starts the program, writes `input` to it and waits until its standard output holds `ready`.
  HeldProgram(const std::string& command, const std::vector<std::string>& args, const std::string& input,
              const std::string& ready);
  // Whether `ready` was seen.
  [[nodiscard]] bool ready() const { return ready_; }
  // Writes to its standard input.
  bool write(std::string_view text);
  // Reads on until its whole output so far holds `text` `count` times, for at most `limit`;
  // answers whether it does.
  bool read_until(std::string_view text, std::size_t count = 1, std::chrono::milliseconds limit = kEventWait);
  // Everything it wrote to its standard output so far.
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  platform::ChildProcess child_;
  std::string output_;
  bool ready_ = false;
};

// python3 listening on 127.0.0.1:port until dropped.
HeldProgram hold_port(std::uint16_t port);
// sqlite3 holding the database's write lock (BEGIN IMMEDIATE) until dropped.
HeldProgram hold_write_lock(const std::string& db);

}  // namespace qv::test
