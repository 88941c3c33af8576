// A temporary folder per test, and files made with the sqlite3 program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace jix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs `sql` through the sqlite3 program on `file`; fails the test when it fails.
void sqlite_cli(const std::string& file, const std::string& sql);
// The first column of every row of `sql`, run by the sqlite3 program, one text a row.
std::vector<std::string> sqlite_rows(const std::string& file, const std::string& sql);

// The lines of a captured standard-error text.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace jix::test
