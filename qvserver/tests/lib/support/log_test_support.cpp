/*
 * Supports the log tests with a throwaway folder, a clock moved by hand and functions that read
 * log files back. The readers build on each other: check_all_lines_parse() takes its files from
 * list_files() and passes each log file to read_log_lines(), which reports bad lines as test
 * failures.
 */
#include "qvserver/tests/lib/support/log_test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/random.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv::test {

TempFolder::TempFolder() {
  path_ = std::filesystem::temp_directory_path() /
          ("qv-log-test-" + std::to_string(::getpid()) + "-" +
           std::to_string(qv::platform::random_u64()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // With an error code a failed removal is ignored; a throw from a destructor would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TestClock::TestClock(std::int64_t ms) : ms_(std::make_shared<std::atomic<std::int64_t>>(ms)) {}
void TestClock::set_ms(std::int64_t ms) { ms_->store(ms); }
void TestClock::advance(std::chrono::milliseconds d) { ms_->fetch_add(d.count()); }
std::chrono::system_clock::time_point TestClock::now() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_->load()));
}
LogClock TestClock::as_log_clock() const {
  // The returned function holds its own share of the time, so it sees later changes and may
  // outlive this object.
  auto ms = ms_;
  return [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
}

std::int64_t unix_ms(int year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s,
                     unsigned ms) {
  using namespace std::chrono;
  const sys_days d = year_month_day(std::chrono::year(year), std::chrono::month(month),
                                    std::chrono::day(day));
  // Whole days plus the time of day: 2024-05-01 12:00 is 19,844 days plus 43,200,000 ms.
  return duration_cast<milliseconds>(d.time_since_epoch()).count() +
         ((static_cast<std::int64_t>(h) * 60 + m) * 60 + s) * 1000 + ms;
}

std::vector<std::string> read_log_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> lines;
  // A missing file ends up here too and reads like an empty one.
  if (text.empty()) return lines;
  // EXPECT, since ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(text.back(), '\n') << file << " does not end with a line feed";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    // An unfinished last line is still returned, so the JSON check below covers it.
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  for (const auto& l : lines) {
    EXPECT_TRUE(Json::accept(l)) << file << ": line is not JSON: " << l.substr(0, 200);
  }
  return lines;
}

std::vector<std::string> list_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  // A missing folder sets the error and gives an empty list.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t check_all_lines_parse(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& f : list_files(folder)) {
    // Files with other endings are left out.
    if (f.ends_with(".jsonl")) n += read_log_lines(folder / f).size();
  }
  return n;
}

void set_mtime(const std::filesystem::path& file, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  // 1,500 ms becomes 1 second and 500,000,000 ns.
  times[0].tv_sec = ns / 1000000000;
  times[0].tv_nsec = ns % 1000000000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

}  // namespace qv::test
