/*
 * Keeps the processes of each run in a cgroup v2 folder of their own so that they can be ended
 * together. ProgramJobs::open makes a node folder named after the node, the process id and its
 * start time; make_job adds a folder per run and hands it out as a Job, which owns it. Ending a
 * Job kills the cgroup, waits until the kernel reports it empty and then removes the folders from
 * the deepest up. end_leftover_jobs does the same for runs whose owning process is gone.
 */
#include "platform/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/mounts.hpp"

namespace qv::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view node_folder_prefix = "qvserver.";
constexpr std::size_t longest_host_part = 200;  // a folder name has at most 255 bytes

std::string errno_message(int err) { return std::system_category().message(err); }

// A small file of /proc or of the cgroup file system, whole; none when it can't be read.
std::optional<std::string> read_kernel_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Files of /proc don't tell their size beforehand, so reading goes on until read returns 0.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The text must go in a single write, because the kernel acts on each write by itself; a short
// count is therefore a failure and isn't continued.
bool write_kernel_file(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Succeeds only when from_chars uses the whole text, so "12 " and "12a" fail, and a value too
// large for T fails through ec.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "populated 1" in a cgroup.events text.
bool events_say_populated(std::string_view events) {
  const auto at = events.find("populated ");
  // "populated " is 10 characters long, so at + 10 is its value; for "populated 0" that is "0" and
  // the answer is false.
  return at != std::string_view::npos && events.substr(at + 10, 1) != "0";
}

// Waits until the cgroup at `folder` holds no process, at most `wait`; true when it got there.
// The kernel marks cgroup.events changed when "populated" flips, which wakes a poll on it.
bool wait_until_empty(const fs::path& folder, std::chrono::milliseconds wait) {
  UniqueFd events(::open((folder / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (!events) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    char buffer[256];
    // Reading again from offset 0 gives the present state and also arms the poll below: a change
    // after this read wakes it at once, so none is missed.
    const ssize_t n = ::pread(events.get(), buffer, sizeof buffer - 1, 0);
    if (n < 0 && errno != EINTR) return false;
    if (n >= 0 && !events_say_populated(std::string_view(buffer, static_cast<std::size_t>(n)))) return true;
    // Rounded up, so 0.4 ms left still waits 1 ms; cut down to 0 it would end the wait before the
    // deadline. The state is read before this check, so a wait of 0 still looks once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{events.get(), POLLPRI, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

// The folders below `folder` (cgroups a program made inside its job), deepest first, so that
// each is empty of folders when it is removed.
std::vector<fs::path> descendant_folders(const fs::path& folder) {
  std::vector<std::pair<int, fs::path>> found;
  std::error_code ec;
  // Errors go to `ec` and end the walk, and what was found until then is still returned.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) found.emplace_back(it.depth(), it->path());
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

// A host's name as a folder-name part: letters, digits, '.', '_' and '-' kept, anything else
// '_', cut to a length that leaves room for the kind and the run.
std::string folder_part(std::string_view host) {
  std::string out;
  // Works byte by byte, so the two bytes of a UTF-8 "ü" become "__", and the cut can't leave half
  // a character behind.
  for (const char c : host.substr(0, longest_host_part)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out += kept ? c : '_';
  }
  return out.empty() ? std::string("_") : out;
}

// The owner of a node folder "qvserver.<node id>.<pid>.<start>" of node `node_id`; none for a
// folder of another node or not of this form.
std::optional<std::pair<pid_t, std::uint64_t>> folder_owner(std::string_view name, std::string_view node_id) {
  if (!name.starts_with(node_folder_prefix)) return std::nullopt;
  name.remove_prefix(node_folder_prefix.size());
  // The dot after the id is required, so node "a" doesn't claim the folders of node "ab".
  if (!name.starts_with(node_id) || name.substr(node_id.size(), 1) != ".") return std::nullopt;
  name.remove_prefix(node_id.size() + 1);
  // For node "n1" the name "qvserver.n1.4711.98765" has "4711.98765" left here, giving process
  // 4711 with start 98765.
  const auto dot = name.find('.');
  pid_t pid = 0;
  std::uint64_t start = 0;
  if (dot == std::string_view::npos || !parse_decimal(name.substr(0, dot), pid) ||
      !parse_decimal(name.substr(dot + 1), start) || pid <= 0) {
    return std::nullopt;
  }
  return std::pair{pid, start};
}

// Process ids are used again, so an id counts only together with its start time. A process that is
// gone or a zombie has no start time here, and none equals no number.
bool owner_is_alive(pid_t pid, std::uint64_t start) { return process_start_ticks(pid) == start; }

// Writes the form that folder_owner reads. The two must change together, or leftover folders are
// no longer recognised.
std::string node_folder_name(std::string_view node_id, pid_t pid, std::uint64_t start) {
  return std::string(node_folder_prefix) + std::string(node_id) + "." + std::to_string(pid) + "." +
         std::to_string(start);
}

}  // namespace

// Takes the process's cgroup path from the "0::" line and returns the folder where the first
// cgroup2 mount that shows this path has it. It works on the two texts alone, without touching the
// file system.
Result<fs::path> cgroup_folder_of(std::string_view mountinfo, std::string_view proc_cgroup) {
  std::optional<std::string> path;
  while (!proc_cgroup.empty()) {
    const auto eol = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, eol);
    // "0::/user.slice" gives "/user.slice": three characters go and the slash stays. Lines of v1
    // hierarchies begin with other numbers and are passed over.
    if (line.starts_with("0::/")) path = std::string(line.substr(3));
    if (eol == std::string_view::npos) break;
    proc_cgroup.remove_prefix(eol + 1);
  }
  if (!path) return fail("the process is in no cgroup v2");
  bool mounted = false;
  for (const auto& mount : parse_mountinfo(mountinfo)) {
    if (mount.fs_type != "cgroup2") continue;
    mounted = true;
    // A mount of a part of the hierarchy shows the cgroups below its own root.
    std::string_view below(*path);
    if (mount.root != "/") {
      // The character after the root must be a slash, so a mount of "/a" shows "/a" and "/a/b" but
      // not "/ab".
      if (!below.starts_with(mount.root) || (below.size() > mount.root.size() && below[mount.root.size()] != '/'))
        continue;
      below.remove_prefix(mount.root.size());
    }
    // The leading slash has to go, because appending an absolute path would replace the mount
    // point instead of extending it.
    const fs::path relative = fs::path(below).relative_path();
    return relative.empty() ? fs::path(mount.mount_point) : fs::path(mount.mount_point) / relative;
  }
  return fail(mounted ? "the process's cgroup " + *path + " is not below any cgroup2 mount"
                      : "no cgroup2 file system is mounted");
}

Result<fs::path> own_cgroup_folder() {
  const auto mountinfo = read_kernel_file("/proc/self/mountinfo");
  const auto cgroup = read_kernel_file("/proc/self/cgroup");
  if (!mountinfo || !cgroup) return fail("can't read /proc/self: " + errno_message(errno));
  return cgroup_folder_of(*mountinfo, *cgroup);
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const auto stat = read_kernel_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The program's name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (field 3) ... start time (field 22).
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::string_view field;
  // Each round leaves one field in `field`, so after the loop it holds field 22.
  for (int number = 3; number <= 22; ++number) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    if (number == 3 && (field == "Z" || field == "X")) return std::nullopt;  // ended, not yet reaped
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t ticks = 0;
  return parse_decimal(field, ticks) ? std::optional<std::uint64_t>(ticks) : std::nullopt;
}

// The source's folder_ becomes empty, which makes its end() return at once instead of killing the
// job that has moved here.
Job::Job(Job&& o) noexcept : folder_(std::exchange(o.folder_, {})), procs_(std::move(o.procs_)) {}

Job& Job::operator=(Job&& o) noexcept {
  if (this != &o) {
    // The job held until now is killed and cleaned up first; overwriting folder_ would lose the
    // only way to reach it.
    end();
    folder_ = std::exchange(o.folder_, {});
    procs_ = std::move(o.procs_);
  }
  return *this;
}

Job::~Job() { end(); }

void Job::kill() {
  // The kernel sends SIGKILL to the cgroup's processes. The result isn't checked here; end()
  // learns from its wait whether they are gone.
  if (!folder_.empty()) (void)write_kernel_file(folder_ / "cgroup.kill", "1");
}

bool Job::end(std::chrono::milliseconds wait) {
  if (folder_.empty()) return true;
  procs_.reset();
  kill();
  // The kill reaches the processes of the folders below too, and "populated" counts them.
  const bool empty = wait_until_empty(folder_, wait);
  // A cgroup that still holds processes can't be removed, so after a wait that ran out the folders
  // stay.
  if (empty)
    for (const auto& inner : descendant_folders(folder_)) ::rmdir(inner.c_str());
  const bool removed = empty && ::rmdir(folder_.c_str()) == 0;
  // Cleared on failure too, so a second end() or the destructor does nothing and returns without
  // waiting again.
  folder_.clear();
  return removed;
}

Result<std::shared_ptr<ProgramJobs>> ProgramJobs::open(const fs::path& parent, std::string_view node_id) {
  if (::access((parent / "cgroup.procs").c_str(), F_OK) != 0)
    return fail(parent.string() + " is not a cgroup v2 folder");
  if (::access((parent / "cgroup.procs").c_str(), W_OK) != 0)
    return fail("may not move processes out of " + parent.string() + ": " + errno_message(errno));
  const pid_t self = ::getpid();
  const auto start = process_start_ticks(self);
  if (!start) return fail("can't read the server's own start time");
  const fs::path folder = parent / node_folder_name(node_id, self, *start);
  // A node started again in the same process finds its folder still there.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    return fail("can't make " + folder.string() + ": " + errno_message(errno));
  // The root cgroup has no cgroup.kill, so the file is looked for in the new folder and not in the
  // parent.
  if (::access((folder / "cgroup.kill").c_str(), F_OK) != 0) {
    ::rmdir(folder.c_str());
    return fail("this kernel can't end a cgroup at once (no cgroup.kill; Linux 5.14 and later can)");
  }
  return std::shared_ptr<ProgramJobs>(new ProgramJobs(folder));
}

// rmdir fails while a run's folder remains below, so a Job that outlives this object keeps its
// folder. What then stays behind is for end_leftover_jobs, once this process is gone.
ProgramJobs::~ProgramJobs() { ::rmdir(folder_.c_str()); }

Result<Job> ProgramJobs::make_job(std::string_view kind, std::string_view host) {
  // Kind "git", host "example.org" and run 3 give "git-example.org-3". end_leftover_jobs splits
  // the name at its first and last dash, so the host may hold dashes but the kind must not.
  const std::string stem = std::string(kind) + "-" + folder_part(host) + "-";
  fs::path folder;
  // Runs of an earlier ProgramJobs in this process may still have their folders here, so a number
  // in use is skipped.
  for (;;) {
    folder = folder_ / (stem + std::to_string(++runs_));
    if (::mkdir(folder.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return fail("can't make " + folder.string() + ": " + errno_message(errno));
  }
  UniqueFd procs(::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs) {
    // Saved before rmdir can change errno.
    const int err = errno;
    ::rmdir(folder.c_str());
    return fail("can't open " + (folder / "cgroup.procs").string() + ": " + errno_message(err));
  }
  return Job(std::move(folder), std::move(procs));
}

std::vector<LeftoverJob> end_leftover_jobs(const fs::path& parent, std::string_view node_id) {
  std::vector<LeftoverJob> ended;
  std::error_code ec;
  for (const auto& node_folder : fs::directory_iterator(parent, ec)) {
    const auto owner = folder_owner(node_folder.path().filename().native(), node_id);
    // Folders of running processes are left alone, and with them the caller's own.
    if (!owner || owner_is_alive(owner->first, owner->second)) continue;
    std::vector<fs::path> runs;  // listed first: the folders go as they are ended
    std::error_code inner;
    for (const auto& run : fs::directory_iterator(node_folder.path(), inner))
      if (run.is_directory(inner)) runs.push_back(run.path());
    for (const auto& run : runs) {
      const std::string name = run.filename().native();
      // In "git-my-host-7" the dashes are at 3 and 11, so the kind is "git" and the host the 7
      // characters "my-host". A name without a dash becomes the kind whole.
      const auto first = name.find('-');
      const auto last = name.rfind('-');
      LeftoverJob leftover;
      leftover.kind = name.substr(0, first);
      if (first != std::string::npos && last > first) leftover.host = name.substr(first + 1, last - first - 1);
      leftover.folder = run;
      leftover.owner = owner->first;
      // The run's own processes and those in the cgroups its program made below it.
      std::vector<fs::path> counted = descendant_folders(run);
      counted.push_back(run);
      // Counted before end() empties the cgroups. cgroup.procs holds one process id per line, so
      // the newlines give the number; an unreadable file counts as 0.
      for (const auto& folder : counted) {
        const std::string procs = read_kernel_file(folder / "cgroup.procs").value_or("");
        leftover.processes += static_cast<std::size_t>(std::ranges::count(procs, '\n'));
      }
      // A temporary Job adopts the folder without a cgroup.procs descriptor, so leftovers take the
      // same kill, wait and removal as a live run.
      leftover.removed = Job(run, UniqueFd()).end();
      ended.push_back(std::move(leftover));
    }
    ::rmdir(node_folder.path().c_str());
  }
  return ended;
}

}  // namespace qv::platform
