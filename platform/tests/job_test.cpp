// Jobs with real processes, each test in a cgroup folder of its own.
#include "platform/job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/tests/support/test_cgroup.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TestCgroup;

// Polls `done` every 5 ms until it holds or the limit has passed. The condition is tested before
// the clock, so one that already holds succeeds whatever the limit. Process ends and file writes
// happen at no fixed time, which is why the tests wait through this rather than sleep once.
template <class F>
bool comes_true(F done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ScratchFolder {
  fs::path path;
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qv-job-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so the pattern has to be a writable
    // string, not a literal.
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    // The overload with an error code doesn't throw, as an exception leaving a destructor would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A shell in the job of `folder` that starts the three descendants and then sleeps; waits until
// those four are all the job holds (the shell between them has ended).
struct Family {
  ScratchFolder files;
  ChildProcess shell;
  // In the order the script writes them: a plain background child, one in a session of its own,
  // one whose parent has ended.
  std::vector<pid_t> descendants;

  // The two waits do different work. Three lines in the pids file mean that every descendant's ID
  // is known, but the short-lived shell that started the third may still be in the job. Waiting
  // for a count of 4 (three descendants and the final sleep) lets it go first, so later counts are
  // exact.
  Family(int join_fd, const fs::path& folder) {
    const auto pids = files.path / "pids";
    // `exec` turns the shell itself into the last sleep under the same process ID, so `shell`
    // still names a running process and no extra one is added to the job.
    ProcessSpec program{"sh", {"-c", test_support::descendants_then(pids.string(), "exec sleep 4545")}, "/",
                        {"PATH=/usr/bin:/bin"}, false, join_fd};
    auto started = spawn_process(program);
    EXPECT_TRUE(started) << started.error().one_line();
    if (started) shell = std::move(*started);
    EXPECT_TRUE(comes_true([&] { return test_support::read_pids(pids).size() == 3; }));
    descendants = test_support::read_pids(pids);
    EXPECT_TRUE(comes_true([&] { return TestCgroup::processes(folder).size() == 4; }));
  }
  // Counts the descendants only, not the shell: a whole family gives 3 here while its cgroup
  // folder lists 4 processes.
  [[nodiscard]] int running() const {
    int n = 0;
    for (const pid_t pid : descendants) n += test_support::process_runs(pid) ? 1 : 0;
    return n;
  }
};

TEST(CgroupFolderOf, FindsTheProcesssFolderBelowTheCgroup2Mount) {
  const std::string hybrid =
      "25 31 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "42 31 0:39 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
  const std::string pure = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  // Only the subtree /user.slice is mounted here, so that prefix is taken off the process's
  // cgroup: /user.slice/u-1 becomes u-1 below the mount point, whose \040 is read as a space.
  // /user.slicex shares the letters but not the whole path component, so it must not match.
  const std::string part = "30 24 0:26 /user.slice /mnt/cg\\040x rw - cgroup2 cgroup2 rw\n";
  struct Case {
    std::string mountinfo, cgroup, folder, error;
  } cases[] = {
      {hybrid, "4:memory:/m\n0::/a/b.service\n", "/sys/fs/cgroup/unified/a/b.service", ""},
      {hybrid, "0::/\n", "/sys/fs/cgroup/unified", ""},
      {pure, "0::/system.slice/qv.service\n", "/sys/fs/cgroup/system.slice/qv.service", ""},
      {part, "0::/user.slice/u-1\n", "/mnt/cg x/u-1", ""},
      {part, "0::/user.slicex\n", "", "the process's cgroup /user.slicex is not below any cgroup2 mount"},
      {"42 31 0:39 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", "0::/\n", "",
       "no cgroup2 file system is mounted"},
      {hybrid, "4:memory:/m\n", "", "the process is in no cgroup v2"},
  };
  // An empty `error` marks a case that must give `folder`; otherwise the exact error text is
  // compared.
  for (const auto& c : cases) {
    auto folder = cgroup_folder_of(c.mountinfo, c.cgroup);
    if (c.error.empty()) {
      ASSERT_TRUE(folder) << c.cgroup << ": " << folder.error().one_line();
      EXPECT_EQ(*folder, fs::path(c.folder)) << c.cgroup;
    } else {
      ASSERT_FALSE(folder) << c.cgroup;
      EXPECT_EQ(folder.error().one_line(), c.error);
    }
  }
  // This process is in the folder the machine's tables name.
  auto own = own_cgroup_folder();
  ASSERT_TRUE(own) << own.error().one_line();
  EXPECT_TRUE(fs::exists(*own / "cgroup.procs")) << *own;
}

TEST(ProcessStartTicks, NamesALiveProcessOnly) {
  EXPECT_TRUE(process_start_ticks(::getpid()));
  // Two readings of one process must agree, since the value serves with the process ID to tell a
  // process from a later one that got the same ID.
  EXPECT_EQ(process_start_ticks(::getpid()), process_start_ticks(::getpid()));
  auto ended = spawn_process(ProcessSpec{"true", {}, "/", {}, false});
  ASSERT_TRUE(ended);
  const pid_t pid = ended->pid();
  ASSERT_TRUE(comes_true([&] { return !process_start_ticks(pid); }));  // a zombie counts as gone
}

TEST(Job, EndingItEndsEverythingTheProgramStarted) {
  TestCgroup cgroup;
  auto jobs = ProgramJobs::open(cgroup.path, "qvtest-node-1");
  ASSERT_TRUE(jobs) << jobs.error().one_line();
  const fs::path node_folder = (*jobs)->folder();
  EXPECT_TRUE(node_folder.filename().native().starts_with("qvserver.qvtest-node-1." + std::to_string(::getpid()) + "."))
      << node_folder;
  auto job = (*jobs)->make_job("worker", "shop example/1");
  ASSERT_TRUE(job) << job.error().one_line();
  // The name is kind, host and run number. The space and the slash in "shop example/1" each become
  // an underscore, so the host can't add a folder level.
  EXPECT_EQ(job->folder().filename(), "worker-shop_example_1-1");
  Family family(job->join_fd(), job->folder());
  ASSERT_EQ(family.running(), 3);
  EXPECT_TRUE(family.shell.job_error.empty()) << family.shell.job_error;
  EXPECT_EQ(TestCgroup::processes(job->folder()).size(), 4u);
  // A copy of the path, taken while the job is live, for the check after it has ended.
  const fs::path folder = job->folder();
  EXPECT_TRUE(job->end());
  // Checked at once, without comes_true: end() may return only when the processes have ended. The
  // same holds for the folder's removal.
  EXPECT_EQ(family.running(), 0);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(job->end());  // once ended, it does nothing
  // The next run's folder has a name of its own; the node's folder goes with the last holder.
  EXPECT_EQ((*jobs)->make_job("worker", "shop").value().folder().filename(), "worker-shop-2");
  // Resets the pointer held inside the result. `job` is still in scope, but having ended it no
  // longer keeps the node's folder.
  jobs->reset();
  EXPECT_FALSE(fs::exists(node_folder));
}

TEST(Job, TheFoldersAProgramMadeInItsJobGoWithIt) {
  TestCgroup cgroup;
  auto jobs = ProgramJobs::open(cgroup.path, "qvtest-node-5");
  ASSERT_TRUE(jobs) << jobs.error().one_line();
  auto job = (*jobs)->make_job("process", "shop");
  ASSERT_TRUE(job) << job.error().one_line();
  const fs::path folder = job->folder();
  ScratchFolder files;
  const fs::path said = files.path / "said";
  // The program makes two levels of cgroups below its own and moves itself into the deeper one.
  const std::string script =
      "if mkdir -p \"$0/a/b\" \"$0/c\" && echo $$ > \"$0/a/b/cgroup.procs\"; then echo ok > \"$1\"; "
      "else echo \"no\" > \"$1\"; fi; exec sleep 4747";
  // After `-c` and the script, the next argument becomes `$0` (the job's folder) and the one after
  // it `$1` (the answer file).
  auto started = spawn_process(ProcessSpec{"sh",
                                           {"-c", script, folder.string(), said.string()},
                                           "/",
                                           {"PATH=/usr/bin:/bin"},
                                           false,
                                           job->join_fd()});
  ASSERT_TRUE(started) << started.error().one_line();
  // The shell's redirection creates the file before echo fills it, so existence alone could give
  // an empty word.
  ASSERT_TRUE(comes_true([&] { return fs::exists(said) && fs::file_size(said) > 0; }));
  std::string word;
  std::ifstream(said) >> word;
  if (word != "ok")
    GTEST_SKIP() << "a program can't make cgroups below its job here (no cgroup v2 delegation)";
  ASSERT_TRUE(comes_true([&] { return TestCgroup::processes(folder / "a" / "b").size() == 1; }));
  // The kernel refuses to remove a cgroup that still has child cgroups, so end() has to clear a/b,
  // a and c before the job's own folder, and has to reach the process that sits in a/b.
  EXPECT_TRUE(job->end());
  EXPECT_FALSE(fs::exists(folder));
  // poll_exit gives an error, nothing yet, or an exit status. value_or turns the error into
  // "nothing yet", so only a real status ends the wait.
  ASSERT_TRUE(comes_true([&] { return started->poll_exit().value_or(std::nullopt).has_value(); }));
}

// Failing to join a job doesn't fail the spawn: the child runs outside it and `job_error` holds
// the reason. Writing to a descriptor opened read-only gives EBADF, whose text is the one
// expected.
TEST(Job, AChildThatCantJoinRunsWithoutAndSaysWhy) {
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto child = spawn_process(ProcessSpec{"sh", {"-c", "exit 3"}, "/", {}, false, read_only.get()});
  ASSERT_TRUE(child) << child.error().one_line();
  EXPECT_EQ(child->job_error, "Bad file descriptor");
  ASSERT_TRUE(comes_true([&] { return child->poll_exit().value_or(std::nullopt).has_value(); }));
}

// Both an ordinary folder and a missing one are refused when opening, before any job is asked for.
TEST(ProgramJobs, RefusesAFolderWhereNoJobCanBeMade) {
  ScratchFolder plain;
  auto jobs = ProgramJobs::open(plain.path, "qvtest-node-2");
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().one_line(), plain.path.string() + " is not a cgroup v2 folder");
  EXPECT_FALSE(ProgramJobs::open("/no/such/cgroup/of/qv", "qvtest-node-2"));
}

TEST(EndLeftoverJobs, EndsOnlyTheRunsOfThisNodeWhoseServerIsGone) {
  // Declared first so that it is destroyed last and kills what the test leaves running, such as
  // the other node's family.
  TestCgroup cgroup;
  // A server is known by process ID and start time together. If this process had ID 500 and start
  // 1000, a folder ending in .500.1001 would name an owner that is gone, though process 500 is
  // alive.
  const auto own_start = process_start_ticks(::getpid()).value();
  // A folder of this node whose owner is gone: this process's ID with another start time.
  const fs::path gone = cgroup.path / ("qvserver.qvtest-node-3." + std::to_string(::getpid()) + "." +
                                       std::to_string(own_start + 1));
  // The same owner, for another node; and this node's folder of a live server (this process).
  const fs::path other = cgroup.path / ("qvserver.qvtest-node-4." + std::to_string(::getpid()) + "." +
                                        std::to_string(own_start + 1));
  // The leftover run holds cgroups that its program made.
  for (const auto& f : {gone, gone / "worker-shop.test-7", gone / "worker-shop.test-7" / "made",
                        gone / "worker-shop.test-7" / "made" / "below", other, other / "process-shop-1"})
    ASSERT_EQ(::mkdir(f.c_str(), 0755), 0) << f;
  auto live = ProgramJobs::open(cgroup.path, "qvtest-node-3");
  ASSERT_TRUE(live) << live.error().one_line();
  auto live_job = (*live)->make_job("process", "shop");
  ASSERT_TRUE(live_job);

  auto join = [](const fs::path& folder) { return UniqueFd(::open((folder / "cgroup.procs").c_str(), O_WRONLY)); };
  UniqueFd gone_join = join(gone / "worker-shop.test-7"), other_join = join(other / "process-shop-1");
  Family left(gone_join.get(), gone / "worker-shop.test-7"), foreign(other_join.get(), other / "process-shop-1"),
      running(live_job->join_fd(), live_job->folder());
  // Three families of three descendants each.
  ASSERT_EQ(left.running() + foreign.running() + running.running(), 9);
  // Two of the leftover's processes moved into the cgroups below the run, as its program may.
  for (const auto& [pid, folder] :
       {std::pair{left.descendants[0], gone / "worker-shop.test-7" / "made"},
        std::pair{left.descendants[1], gone / "worker-shop.test-7" / "made" / "below"}})
    ASSERT_TRUE(std::ofstream(folder / "cgroup.procs") << pid << std::flush) << folder;
  // Of the run's four processes two were moved down, so its own folder lists two, while the report
  // below must still count all four.
  ASSERT_EQ(TestCgroup::processes(gone / "worker-shop.test-7").size(), 2u);

  const auto ended = end_leftover_jobs(cgroup.path, "qvtest-node-3");
  // One entry for each run: the cgroups made below it are cleared with it but not reported as
  // runs.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].kind, "worker");
  EXPECT_EQ(ended[0].host, "shop.test");
  EXPECT_EQ(ended[0].folder, gone / "worker-shop.test-7");
  EXPECT_EQ(ended[0].owner, ::getpid());
  EXPECT_EQ(ended[0].processes, 4u);
  EXPECT_TRUE(ended[0].removed);
  EXPECT_EQ(left.running(), 0);
  // The family's first process is a child of this one, so its exit status can be read here and
  // shows that it was killed rather than left to finish.
  auto shell = left.shell.poll_exit();
  ASSERT_TRUE(shell && *shell);
  EXPECT_EQ(exit_status_text(**shell), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(fs::exists(gone));
  // Another node's folder and a live server's are left alone.
  EXPECT_EQ(foreign.running(), 3);
  EXPECT_EQ(running.running(), 3);
  EXPECT_TRUE(fs::exists(other / "process-shop-1"));
  // A second pass finds nothing, as the leftover folder went with the first.
  EXPECT_TRUE(end_leftover_jobs(cgroup.path, "qvtest-node-3").empty());
}

}  // namespace
}  // namespace qv::platform
