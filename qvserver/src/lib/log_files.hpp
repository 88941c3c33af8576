// The log folder's files: their names, one open file with its write buffer, and the deletion
// of old files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "qvserver/src/lib/event_log.hpp"

namespace qv {

// "{prefix}-{date}.jsonl" for part 0, else "{prefix}-{date}.{part}.jsonl".
std::string log_file_name(std::string_view prefix, std::string_view date, std::uint32_t part);

// The folder that a route's files lie in: the log folder, or hosts/HOST for an access route
// with a host.
std::filesystem::path log_route_folder(const std::filesystem::path& folder, const LogRoute& route);

// The file of a route, date and part.
std::filesystem::path log_file_path(const std::filesystem::path& folder, const LogRoute& route,
                                    std::string_view date, std::uint32_t part);

// One log file opened for appending behind an 8,192-byte buffer. A write that fails drops what
// was buffered and cuts the file back to its last whole line, so the next line starts fresh.
class OpenLogFile {
 public:
  static constexpr std::size_t buffer_size = 8192;

  static Result<OpenLogFile> open(const std::filesystem::path& path, std::string date,
                                  std::uint32_t part, std::uint64_t size_on_open);
  OpenLogFile(OpenLogFile&& other) noexcept;
  OpenLogFile& operator=(OpenLogFile&& other) noexcept;
  OpenLogFile(const OpenLogFile&) = delete;
  OpenLogFile& operator=(const OpenLogFile&) = delete;
  ~OpenLogFile();

  // Appends the line and a line feed; false when a write failed (what was buffered is lost).
  bool append(std::string_view line);
  // Writes out the buffer; false on failure (the buffer is dropped).
  bool flush();

  const std::string& date() const { return date_; }
  std::uint32_t part() const { return part_; }
  // The file's size on opening plus every line and line feed kept since.
  std::uint64_t bytes() const { return durable_ + buffer_.size(); }

 private:
  OpenLogFile(int fd, std::string date, std::uint32_t part, std::uint64_t size);
  void close_fd();

  int fd_ = -1;
  std::string date_;
  std::uint32_t part_ = 0;
  std::uint64_t durable_ = 0;  // bytes that reached the file
  std::string buffer_;
};

// Deletes, in the log folder and in each folder under its `hosts`, the entries last modified
// before `cutoff` whose names are valid UTF-8 and are node-*.jsonl, access-*.jsonl,
// audit-*.jsonl, process-*.log or worker-*.log. Nothing else is touched; failures are ignored.
void prune_log_files(const std::filesystem::path& folder,
                     std::chrono::system_clock::time_point cutoff);

}  // namespace qv
