/*
 * Runs SQL through the sqlite3 command-line program and gives a test a folder that goes away with
 * its object. Both SQL functions share one helper, which writes the script to a temporary file,
 * feeds it to the program and returns the output with the exit status. They differ in what they do
 * next: one only checks the status, the other also splits the output into lines.
 */
#include "jix-worker/tests/store/support/store_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace jix::test {
namespace {

// Within single quotes the shell takes all text literally except the quote itself. That one closes
// the quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The status is what pclose returns, or -1 when no process could be started. Standard error is
// joined to the output, so a failure message can show what sqlite3 said.
std::string run(const std::string& file, const std::string& sql, int& status) {
  auto script = std::filesystem::temp_directory_path() /
                ("jix-sql-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  {
    // The enclosing block closes the stream, so the script is fully on disk before sqlite3 reads
    // it.
    std::ofstream out(script, std::ios::binary);
    out << sql;
  }
  std::string cmd = "sqlite3 -batch -bail " + shell_quote(file) + " < " + shell_quote(script.string()) + " 2>&1";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    status = ::pclose(p);
  } else {
    status = -1;
  }
  std::filesystem::remove(script);
  return output;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jix-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer.
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights from the folder, which would stop its removal. Errors go into a
  // code because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void sqlite_cli(const std::string& file, const std::string& sql) {
  int status = 0;
  std::string out = run(file, sql, status);
  ASSERT_EQ(status, 0) << "sqlite3 failed: " << out;
}

std::vector<std::string> sqlite_rows(const std::string& file, const std::string& sql) {
  int status = 0;
  std::string out = run(file, sql, status);
  EXPECT_EQ(status, 0) << "sqlite3 failed: " << out;
  return lines_of(out);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace jix::test
