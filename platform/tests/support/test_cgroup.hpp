// A cgroup folder of a test's own below the test program's cgroup, with a unique name, so that
// tests running side by side (and other programs' cgroups) never meet. Dropping it kills
// whatever still runs anywhere below it and removes every folder, deepest first.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/job.hpp"

namespace qv::test_support {

struct TestCgroup {
  std::filesystem::path path;

  TestCgroup() {
    auto own = platform::own_cgroup_folder();
    if (!own) {
      ADD_FAILURE() << "no cgroup of the test's own: " << own.error().one_line();
      return;
    }
    std::random_device random;
    path = *own / ("qvtest-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::error_code ec;
    if (!std::filesystem::create_directory(path, ec)) {
      ADD_FAILURE() << "can't make " << path << ": " << ec.message();
      path.clear();
    }
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;
  ~TestCgroup() {
    if (path.empty()) return;
    std::error_code ec;
    std::vector<std::filesystem::path> folders{path};
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    std::ofstream(path / "cgroup.kill") << "1";
    for (const auto& folder : folders) {
      // A folder empties once the kill has reached every process in it.
      for (int tries = 0; tries < 2000 && ::rmdir(folder.c_str()) != 0 && errno == EBUSY; ++tries) ::usleep(1000);
    }
  }
  // The processes in a folder below this one (its cgroup.procs).
  [[nodiscard]] static std::vector<pid_t> processes(const std::filesystem::path& folder) {
    std::ifstream in(folder / "cgroup.procs");
    std::vector<pid_t> out;
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }
};

// A shell line that starts three descendants that outlive a process group kill or the shell's
// own end (a plain background child, one in a session of its own, one whose parent has ended),
// writes their process IDs to `pids_file` (in double quotes: the shell expands it) in that
// order, one a line, each once it is what it says (the second once it has its session), and
// then runs `then`.
inline std::string descendants_then(const std::string& pids_file, const std::string& then) {
  const std::string file = "\"" + pids_file + "\"";
  return "sleep 4242 & echo $! >> " + file + "; setsid sh -c 'echo $$ >> \"$0\"; exec sleep 4343' " + file +
         " & while [ \"$(wc -l < " + file + ")\" -lt 2 ]; do sleep 0.01; done; sh -c 'sleep 4444 & echo $! >> \"$0\"' " +
         file + "; " + then;
}

// The process IDs in a file of one a line.
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> out;
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Whether a process runs (a zombie counts as ended).
inline bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace qv::test_support
