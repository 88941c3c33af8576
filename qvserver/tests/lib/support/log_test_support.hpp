// Helpers of the event log tests: a fresh temporary folder, a settable clock, and reading back
// the lines of log files (each checked to parse as JSON).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qvserver/src/lib/event_log.hpp"

namespace qv::test {

// A new empty folder under the system's temporary folder, removed again on destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A clock that the test sets; shared by copies, safe to read from any thread.
class TestClock {
 public:
  explicit TestClock(std::int64_t unix_ms);
  void set_ms(std::int64_t unix_ms);
  void advance(std::chrono::milliseconds d);
  std::chrono::system_clock::time_point now() const;
  LogClock as_log_clock() const;

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

// Milliseconds since 1970 of a UTC date and time (e.g. 2024, 5, 1, 13, 45, 7, 42).
std::int64_t unix_ms(int year, unsigned month, unsigned day, unsigned h = 0, unsigned m = 0,
                     unsigned s = 0, unsigned ms = 0);

// The lines of a file (without their line feeds); the test fails when a line doesn't parse as
// JSON or the file doesn't end with a line feed.
std::vector<std::string> read_log_lines(const std::filesystem::path& file);

// Every file below `folder` (recursively), relative to it, sorted.
std::vector<std::string> list_files(const std::filesystem::path& folder);

// Checks every line of every file below `folder` parses as JSON; returns the number of lines.
std::size_t check_all_lines_parse(const std::filesystem::path& folder);

// Sets a file's modification time.
void set_mtime(const std::filesystem::path& file, std::chrono::system_clock::time_point t);

}  // namespace qv::test
