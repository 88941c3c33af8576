// Programs the node tests run beside the node: a client run to its end, and a program kept
// running (holding a port or a database lock) until the test drops it.
#pragma once

#include <string>
#include <vector>

#include "platform/process.hpp"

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

 private:
  platform::ChildProcess child_;
  bool ready_ = false;
};

// python3 listening on 127.0.0.1:port until dropped.
HeldProgram hold_port(std::uint16_t port);
// sqlite3 holding the database's write lock (BEGIN IMMEDIATE) until dropped.
HeldProgram hold_write_lock(const std::string& db);

}  // namespace qv::test
