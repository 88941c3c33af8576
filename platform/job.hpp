// Jobs: our Linux form of the job object that ends a program and everything it started. A job is
// a cgroup v2 folder of one run of a program. The child joins it before its exec (see
// `ProcessSpec::join_job`), and so does every process it starts, whatever process group or
// session it moves to; ending the job kills them all at once (cgroup.kill).
//
// A node keeps its jobs in one folder below the server's own cgroup, named from the node's ID
// and its owner (the server's process ID and start time): "qvserver.<node id>.<pid>.<start>".
// Each run has a folder in it, "<kind>-<host>-<run>". No controller is ever enabled and
// cgroup.subtree_control is never written, so a job changes nothing else about its programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace qv::platform {

// The folder of a process's cgroup v2 from its mountinfo text (the cgroup2 mount) and its
// /proc/<pid>/cgroup text (the "0::" line). An error says what is missing.
Result<std::filesystem::path> cgroup_folder_of(std::string_view mountinfo, std::string_view proc_cgroup);
// The server's own cgroup folder, from /proc/self/mountinfo and /proc/self/cgroup.
Result<std::filesystem::path> own_cgroup_folder();

// A process's start time in clock ticks since boot (field 22 of /proc/<pid>/stat); none when
// there is no such process. With the process ID it names a process across pid reuse.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// A run folder that a server which is gone left behind, as the sweep found and ended it.
struct LeftoverJob {
  std::string kind;  // from the folder's name: "worker", "process"
  std::string host;
  std::filesystem::path folder;
  pid_t owner = 0;              // the server process that made it
  std::size_t processes = 0;    // how many were still running in it
  bool removed = false;         // false: still populated after the wait, left in place
};

// The job of one run. Dropping it ends it as `end` does.
class Job {
 public:
  Job(Job&& o) noexcept;
  Job& operator=(Job&& o) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  // The descriptor of the run's cgroup.procs, which the child writes "0" to.
  [[nodiscard]] int join_fd() const { return procs_.get(); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Kills every process in the job, those that join it while it runs included.
  void kill();
  // Kills every process, waits up to `wait` until none is left and removes the folder with the
  // folders the program made below it, deepest first; false (the folder left in place) when some
  // were still there. Once ended, a job does nothing.
  bool end(std::chrono::milliseconds wait = std::chrono::seconds(2));

 private:
  friend class ProgramJobs;
  friend std::vector<LeftoverJob> end_leftover_jobs(const std::filesystem::path& parent, std::string_view node_id);
  Job(std::filesystem::path folder, UniqueFd procs) : folder_(std::move(folder)), procs_(std::move(procs)) {}

  std::filesystem::path folder_;  // empty once ended
  UniqueFd procs_;
};

// The folder of one node's jobs.
class ProgramJobs {
 public:
  // Makes the node's folder below `parent` (the server's own cgroup) for this process. An
  // error says why jobs can't be had there (no folder, no permission, a kernel without
  // cgroup.kill); the node then runs its programs without.
  static Result<std::shared_ptr<ProgramJobs>> open(const std::filesystem::path& parent, std::string_view node_id);
  // Removes the node's folder (left in place while a run folder still is there).
  ~ProgramJobs();
  ProgramJobs(const ProgramJobs&) = delete;
  ProgramJobs& operator=(const ProgramJobs&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Makes the folder of one new run of a host's program.
  Result<Job> make_job(std::string_view kind, std::string_view host);

 private:
  explicit ProgramJobs(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  std::atomic<std::uint64_t> runs_{0};
};

// Ends and removes, below `parent`, every run folder of node `node_id` whose owning server is
// gone, then the emptied node folders. Folders of a live server, or of another node, are never
// touched. Gives what it ended, in the order found.
std::vector<LeftoverJob> end_leftover_jobs(const std::filesystem::path& parent, std::string_view node_id);

}  // namespace qv::platform
