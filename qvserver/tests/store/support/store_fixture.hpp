// Test helpers for the store: a temporary folder, and the sqlite3 and python3 command-line
// programs run beside our code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::store_test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct Run {
  int status = -1;  // exit status, -1 when it didn't exit normally
  std::string out;  // standard output
};

// Runs `sqlite3 -batch <db>` with `sql` on its standard input.
Run sqlite_cli(const std::filesystem::path& db, const std::string& sql);
// Runs `python3 -c <script> <args...>`.
Run python(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace qv::store_test
