/*
 * Builds log file names and paths, writes lines to an open file through a memory buffer, and
 * deletes old log files. A route and a date give the path, open makes the file object, append
 * gathers lines, and flush hands them to the system when the buffer fills or the object is
 * replaced or destroyed. The object keeps the length of the file's whole lines, so that a write
 * that fails midway can be cut back to a line end. Pruning recognises files by the prefixes and
 * endings used in their names, so a new prefix must be added there too.
 */
#include "qvserver/src/lib/log_files.hpp"

#include "qvserver/src/lib/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace qv {

// Part 0 has no number: prefix node and date D give node-D.jsonl, and part 2 gives node-D.2.jsonl.
std::string log_file_name(std::string_view prefix, std::string_view date, std::uint32_t part) {
  std::string name;
  // 18 covers the dash, the dot, up to ten digits of the part and the six characters of the
  // ending.
  name.reserve(prefix.size() + date.size() + 18);
  name.append(prefix);
  name += '-';
  name.append(date);
  if (part != 0) {
    name += '.';
    name += std::to_string(part);
  }
  name += ".jsonl";
  return name;
}

std::filesystem::path log_route_folder(const std::filesystem::path& folder, const LogRoute& route) {
  // An access route without a host falls back to the shared folder.
  if (route.kind == LogRoute::Kind::access && !route.host.empty()) {
    return folder / "hosts" / route.host;
  }
  return folder;
}

std::filesystem::path log_file_path(const std::filesystem::path& folder, const LogRoute& route,
                                    std::string_view date, std::uint32_t part) {
  std::string_view prefix = "node";
  if (route.kind == LogRoute::Kind::access) prefix = "access";
  if (route.kind == LogRoute::Kind::audit) prefix = "audit";
  return log_route_folder(folder, route) / log_file_name(prefix, date, part);
}

OpenLogFile::OpenLogFile(int fd, std::string date, std::uint32_t part, std::uint64_t size)
    : fd_(fd), date_(std::move(date)), part_(part), durable_(size) {
  buffer_.reserve(buffer_size);
}

// The size is taken from the caller, not measured. It must be the file's real length, because
// flush works out from it where to cut after a failed write.
Result<OpenLogFile> OpenLogFile::open(const std::filesystem::path& path, std::string date,
                                      std::uint32_t part, std::uint64_t size_on_open) {
  int fd = -1;
  do {
    // Append mode puts each write at the current end, so writing goes on correctly after flush has
    // shortened the file.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(Error(std::error_code(errno, std::generic_category()).message())
                    .wrap("opening " + path.string()));
  }
  return OpenLogFile(fd, std::move(date), part, size_on_open);
}

OpenLogFile::OpenLogFile(OpenLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      date_(std::move(other.date_)),
      part_(other.part_),
      durable_(other.durable_),
      buffer_(std::move(other.buffer_)) {}

OpenLogFile& OpenLogFile::operator=(OpenLogFile&& other) noexcept {
  if (this != &other) {
    // Lines still buffered belong to the old file and must go out before its descriptor is closed.
    flush();
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    date_ = std::move(other.date_);
    part_ = other.part_;
    durable_ = other.durable_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OpenLogFile::~OpenLogFile() {
  flush();
  close_fd();
}

void OpenLogFile::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// True may only mean the line is buffered. False means a flush failed, and the lines that didn't
// reach the file are gone.
bool OpenLogFile::append(std::string_view line) {
  buffer_.append(line);
  buffer_ += '\n';
  if (buffer_.size() >= buffer_size) return flush();
  return true;
}

// Writes the whole buffer, going on after short writes. The buffer is emptied on failure too, so
// nothing is retried later. No sync to disk is requested.
bool OpenLogFile::flush() {
  if (buffer_.empty() || fd_ < 0) {
    buffer_.clear();
    return fd_ >= 0;
  }
  std::size_t done = 0;
  bool ok = true;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok) {
    durable_ += buffer_.size();
    buffer_.clear();
    return true;
  }
  // Keep only the whole lines that reached the file; a cut line would join the next one.
  std::uint64_t keep = durable_;
  if (done > 0) {
    const std::size_t last_lf = std::string_view(buffer_.data(), done).rfind('\n');
    // With 1000 bytes kept before and 100 of the new ones written as 40-byte lines, the last line
    // end is at index 79, so the file is cut from 1100 to 1080.
    if (last_lf != std::string_view::npos) keep = durable_ + last_lf + 1;
    if (keep != durable_ + done) {
      while (::ftruncate(fd_, static_cast<off_t>(keep)) != 0 && errno == EINTR) {
      }
    }
  }
  durable_ = keep;
  buffer_.clear();
  return false;
}

namespace {

bool prunable_name(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.starts_with(p); };
  if (name.ends_with(".jsonl") && (starts("node-") || starts("access-") || starts("audit-"))) {
    return true;
  }
  return name.ends_with(".log") && (starts("process-") || starts("worker-"));
}

// A folder that can't be opened, such as a missing one, is passed over silently.
void prune_folder(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  const auto cutoff_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    const std::string name = p.filename().string();
    if (!is_valid_utf8(name) || !prunable_name(name)) continue;
    struct stat st {};
    // Reads the entry itself, so a symbolic link is judged by its own age, and the removal below
    // takes the link and not its target.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // A file exactly as old as the cutoff is kept.
    if (mtime_ns >= cutoff_ns) continue;
    // A separate error code, so that one file that can't be removed doesn't end the loop.
    std::error_code rm;
    std::filesystem::remove(p, rm);
  }
}

}  // namespace

// Covers the folder itself and each directory directly under hosts. The host directories stay,
// even when emptied.
void prune_log_files(const std::filesystem::path& folder,
                     std::chrono::system_clock::time_point cutoff) {
  prune_folder(folder, cutoff);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder / "hosts", ec);
  if (ec) return;
  std::vector<std::filesystem::path> hosts;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dc;
    if (it->is_directory(dc)) hosts.push_back(it->path());
  }
  for (const auto& h : hosts) prune_folder(h, cutoff);
}

}  // namespace qv
