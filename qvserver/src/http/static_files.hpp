// Static files: the route handler that answers GET and HEAD from the files below a site's root
// folder or below a per-domain landing folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "qvserver/src/http/message.hpp"

namespace qv {

class EventLog;

// What a file answer reads of the request: the first header of each of these names. The values
// are views into the request's headers, so the request outlives them.
struct FileConditions {
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> range;
  std::optional<std::string_view> if_range;
  std::optional<std::string_view> accept_encoding;
};

FileConditions file_conditions_from(const Request& request);

// True when an Accept-Encoding value accepts `coding`: the first item naming it (ASCII case
// ignored) or "*" with a weight above zero, absent or unreadable decides.
bool accepts_coding(std::string_view accept_encoding, std::string_view coding);

// The outcome of a Range value against a file of a given size.
struct RangeIgnored {};
struct RangeUnsatisfiable {};
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
using RangeOutcome = std::variant<RangeIgnored, RangeUnsatisfiable, ByteRange>;

// One "bytes=" range; a list, a malformed value or another unit is ignored.
RangeOutcome parse_byte_range(std::string_view value, std::uint64_t size);

// The entity tag: quote, size in hex, "-", modification second in hex, variant suffix, quote.
std::string entity_tag(std::uint64_t size, std::int64_t mtime_seconds, std::string_view variant_suffix);

// The answer to a file that can't be opened with `err` (an errno value): 404 when it isn't there
// or may not be read, 503 for any other reason (no descriptor left, the disk failing): the file
// may be there, and the client is told to come back. Such a 503 carries `Retry-After` and is
// logged, a line a second at most, on the log given to `report_file_trouble_to`.
int open_failure_status(int err);
void report_file_trouble_to(std::shared_ptr<EventLog> log);

// Answers one file (variants, validators, 304, one byte range). A stored variant is used only
// when, with its links resolved, it lies in the file's own folder.
Response serve_file_answer(const std::filesystem::path& file, std::string_view content_type,
                           const FileConditions& conditions);
// serve_file_answer with the conditions taken from `request`.
Response serve_file_entry(const std::filesystem::path& file, std::string_view content_type,
                          const Request& request);

// A site folder: its canonical path and a handle on it that lookups below it start from.
struct SiteFolder {
  std::filesystem::path path;
  platform::UniqueFd handle;
};

// Built once per site and never changed afterwards, so any number of threads may serve from it
// at once. The pipeline's route handler for it is StaticFilesRoute (pipeline/static_route.hpp).
class StaticFiles {
 public:
  // `root` and every landing folder are canonicalised; the first failure is returned.
  static Result<std::shared_ptr<StaticFiles>> create(
      const std::filesystem::path& root, std::string index,
      const std::map<std::string, std::filesystem::path>& landings);

  // serve_static_request on this site.
  [[nodiscard]] Response serve(const Request& request) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_.path; }
  [[nodiscard]] const SiteFolder& root_folder() const { return root_; }
  [[nodiscard]] const std::string& index() const { return index_; }
  // Host name to landing folder.
  [[nodiscard]] const std::map<std::string, SiteFolder>& landings() const { return landings_; }

 private:
  StaticFiles() = default;
  SiteFolder root_;
  std::string index_;
  std::map<std::string, SiteFolder> landings_;
};

// The handler of one folder: index "index.html", no landing folders.
Result<std::shared_ptr<StaticFiles>> new_static_files(const std::filesystem::path& root);

// A host's handler from its root, default document (empty: "index.html") and landing folders
// (host name to folder; relative folders are taken below the root).
Result<std::shared_ptr<StaticFiles>> static_files_for_host(
    const std::filesystem::path& root, std::string_view default_document,
    const std::map<std::string, std::filesystem::path>& landings);

// The route-handler operation of StaticFiles.
Response serve_static_request(const StaticFiles& files, const Request& request);

}  // namespace qv
