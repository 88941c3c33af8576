#include "qvserver/src/http/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "qvserver/src/lib/event_log.hpp"

#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/http/host_name.hpp"
#include "qvserver/src/http/mime.hpp"
#include "qvserver/src/http/site_path.hpp"

namespace qv {
namespace fs = std::filesystem;
namespace {

// The first open of this thread's answer that failed for a reason other than a missing file or
// a missing permission (errno; 0: none). An answer that found nothing because of it is not a
// 404: the file may well be there.
thread_local int t_open_trouble = 0;

void note_open_failure(int err) {
  if (t_open_trouble == 0 && open_failure_status(err) != 404) t_open_trouble = err;
}

// Notes the open troubles of one answer, and gives the caller's back when it ends.
class OpenTroubleScope {
 public:
  OpenTroubleScope() : outer_(std::exchange(t_open_trouble, 0)) {}
  ~OpenTroubleScope() { t_open_trouble = outer_; }
  OpenTroubleScope(const OpenTroubleScope&) = delete;
  OpenTroubleScope& operator=(const OpenTroubleScope&) = delete;
  [[nodiscard]] int error() const { return t_open_trouble; }

 private:
  int outer_;
};

Response serve_file_found(const fs::path& file, std::string_view content_type, const FileConditions& conditions);
Response serve_static_found(const StaticFiles& files, const Request& request);

// Where file troubles are logged: a line a second at most, the lines between counted.
struct FileTroubleLog {
  std::atomic<std::shared_ptr<EventLog>> log;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> last_line;
  std::uint64_t more = 0;
};

FileTroubleLog& file_trouble_log() {
  static FileTroubleLog log;
  return log;
}

// A 404 that an open's trouble caused becomes 503, and the trouble is logged.
Response unless_open_trouble(Response answer, int err, const fs::path& where) {
  if (answer.status != 404 || err == 0) return answer;
  auto& trouble = file_trouble_log();
  if (auto log = trouble.log.load()) {
    std::lock_guard lock(trouble.mu);
    const auto now = std::chrono::steady_clock::now();
    if (trouble.last_line && now - *trouble.last_line < std::chrono::seconds(1)) {
      ++trouble.more;
    } else {
      trouble.last_line = now;
      std::string msg = "can't open a file below " + where.string() + ": " +
                        std::error_code(err, std::generic_category()).message() + "; answered 503";
      if (trouble.more > 0) msg += " (" + std::to_string(trouble.more) + " more since the last line)";
      trouble.more = 0;
      log_node_event(*log, LogLevel::warn, "static.unavailable", std::move(msg));
    }
  }
  return add_header(plain_status_response(503), "Retry-After", "2");
}

struct Variant {
  std::string_view coding;
  std::string_view suffix;
};
constexpr Variant kVariants[] = {{"br", ".br"}, {"gzip", ".gz"}};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

template <class F>
void for_each_item(std::string_view text, char sep, F&& f) {
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(sep, start);
    if (!f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// An unsigned decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A weight: none when unreadable; otherwise whether it is above zero.
std::optional<bool> weight_above_zero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return d > 0;
}

// True when `path` lies inside `folder` or is `folder`. Both are canonical (absolute, no "." or
// ".." and no doubled separators), so comparing their text is comparing their components.
bool is_inside(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

// The first component of `path` below `folder` (path inside folder), or empty when `path` is
// `folder` itself.
std::string_view first_component_below(std::string_view path, std::string_view folder) {
  std::string_view rest = path.substr(folder.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.substr(0, rest.find('/'));
}

// `folder` / `name` as the path type joins them, kept as text: paths are joined on every request,
// and a path value splits itself into components each time it is made or added to. `name` is
// relative or empty (empty gives the folder with a final separator).
std::string join_path(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (!folder.ends_with('/')) out += '/';
  out += name;
  return out;
}

// A path with its links resolved: a handle on what it names (none for a variant only looked
// at), its metadata and its canonical path. Found below a site folder without links, the handle
// is what was opened for reading there, and a regular file (`readable`) is answered from this
// very handle; otherwise it has no read access and the file that is served is reopened from it.
struct Resolved {
  platform::UniqueFd handle;
  struct stat st {};
  std::string canonical;
  int folder = -1;       // when found below a site folder without links: that folder's handle
  std::string relative;  // and the path below it
  bool readable = false;

  [[nodiscard]] bool is_regular() const { return S_ISREG(st.st_mode); }
  [[nodiscard]] bool is_directory() const { return S_ISDIR(st.st_mode); }
};

std::string fd_link(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::optional<Resolved> resolve(const std::string& p) {
  Resolved r;
  r.handle = platform::UniqueFd(::open(p.c_str(), O_PATH | O_CLOEXEC));
  if (!r.handle) note_open_failure(errno);
  if (!r.handle || ::fstat(r.handle.get(), &r.st) != 0) return std::nullopt;
  char buf[PATH_MAX];
  const auto n = ::readlink(fd_link(r.handle.get()).c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    r.canonical.assign(buf, buf + n);
  } else {  // no /proc: ask the file system the long way
    std::error_code ec;
    const fs::path canonical = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    r.canonical = canonical.native();
  }
  return r;
}

constexpr std::uint64_t kNoLinksBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int open_beneath(int folder, const std::string& relative, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = kNoLinksBeneath;
  return static_cast<int>(::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
}

// A readable handle on a resolved regular file; the caller checks that it is the same file.
platform::UniqueFd open_for_reading(const Resolved& r) {
  if (r.folder >= 0)
    return platform::UniqueFd(open_beneath(r.folder, r.relative, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return platform::UniqueFd(::open(fd_link(r.handle.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// A file answer carries up to seven headers of its own; the pipeline adds its security headers
// and the request ID after it. Room for them all is made at once.
constexpr std::size_t kFileAnswerHeaders = 12;

Response file_response(std::uint16_t status) {
  Response r;
  r.status = status;
  r.headers.reserve(kFileAnswerHeaders);
  return r;
}

Response file_response(std::uint16_t status, std::string_view content_type, FileBody body) {
  Response r = file_response(status);
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

// How a path below a folder is looked up: a file that will be served is opened at once; a stored
// variant is looked at first (nothing there is its common answer, and a look costs no handle)
// and opened only when it may be served.
enum class Lookup { open, look_then_open, look_only };

// `relative` (segments joined with "/", empty for the folder itself) below a site folder. The
// common case, a path without links, is resolved in one step from the folder's handle and its
// canonical path is the folder's joined with it; a path with a link on its way is resolved in
// full and its canonical path read back.
std::optional<Resolved> resolve_below(const SiteFolder& base, std::string_view relative,
                                      Lookup lookup = Lookup::open) {
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  auto below = [&](platform::UniqueFd handle, const struct stat& st, bool readable) {
    Resolved r;
    r.handle = std::move(handle);
    r.st = st;
    r.canonical = relative.empty() ? base.path.native() : join_path(base.path.native(), rel);
    r.folder = base.handle.get();
    r.relative = std::move(rel);
    r.readable = readable;
    return r;
  };
  if (lookup != Lookup::open) {
    struct stat look {};
    if (::fstatat(base.handle.get(), rel.c_str(), &look, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    } else if (!S_ISLNK(look.st_mode) && (lookup == Lookup::look_only || !S_ISREG(look.st_mode))) {
      return below(platform::UniqueFd(), look, false);
    }
  }
  // One open for reading and one look at what it opened: a regular file is answered from this
  // handle, a folder is looked up from. O_NONBLOCK keeps a FIFO from holding the thread; it and
  // anything else that isn't a regular file or a folder is answered as not regular.
  platform::UniqueFd file(open_beneath(base.handle.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::nullopt;
    return below(std::move(file), st, S_ISREG(st.st_mode));
  }
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  // Not readable, or a link on the way: a handle without read access, then the long way.
  const int fd = open_beneath(base.handle.get(), rel, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    platform::UniqueFd handle(fd);
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return std::nullopt;
    return below(std::move(handle), st, false);
  }
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return resolve(join_path(base.path.native(), rel));  // a link on the way, or no openat2
}

// A canonical path: resolved below the folder when it lies inside it, else in full.
std::optional<Resolved> resolve_at(const SiteFolder& base, const std::string& canonical,
                                   Lookup lookup = Lookup::open) {
  const std::string_view p = canonical;
  const std::string_view b = base.path.native();
  if (b == "/" && p.size() > 1 && p.front() == '/') return resolve_below(base, p.substr(1), lookup);
  if (p.size() > b.size() + 1 && p.starts_with(b) && p[b.size()] == '/') {
    return resolve_below(base, p.substr(b.size() + 1), lookup);
  }
  return resolve(canonical);
}

// Whether a file (or a stored variant) found through links may be served from `base`.
using PlaceCheck = std::function<bool(std::string_view canonical)>;

// `file` is resolved and has passed the place rules; `name` is the path its variants sit beside.
// Resolves a variant's path; `may_serve` false: only whether it is there and what it is matters.
using Resolver = std::function<std::optional<Resolved>(const std::string&, bool may_serve)>;

Response answer_file(std::optional<Resolved> file, std::string_view name, std::string_view content_type,
                     const FileConditions& conditions, const Resolver& resolve_variant,
                     const PlaceCheck& variant_allowed) {
  // 1. The stored variant.
  const Variant* variant = nullptr;
  bool variant_exists = false;
  std::string candidate;
  candidate.reserve(name.size() + 3);
  for (const auto& v : kVariants) {
    candidate.assign(name);
    candidate += v.suffix;
    const bool wanted = variant == nullptr && !conditions.range && conditions.accept_encoding &&
                        accepts_coding(*conditions.accept_encoding, v.coding);
    auto resolved = resolve_variant(candidate, wanted);
    if (!resolved || !resolved->is_regular() || !variant_allowed(resolved->canonical)) continue;
    variant_exists = true;
    if (wanted) {
      variant = &v;
      file = std::move(resolved);
    }
  }

  // 2. Open and look.
  if (!file || !file->is_regular()) return plain_status_response(404);
  platform::UniqueFd fd;
  struct stat st {};
  if (file->readable) {
    fd = std::move(file->handle);
    st = file->st;
  } else {
    fd = open_for_reading(*file);
    if (!fd) note_open_failure(errno);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file->st.st_dev ||
        st.st_ino != file->st.st_ino) {
      return plain_status_response(404);
    }
  }
  file.reset();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);

  // 3. Validators.
  std::string suffix;
  if (variant != nullptr) {
    suffix = "-";
    suffix += variant->coding;
  }
  const std::string tag = entity_tag(size, mtime, suffix);

  auto common = [&](Response r) {
    auto& h = r.headers;
    if (variant == nullptr) {
      h.emplace_back("Accept-Ranges", "bytes");
    } else {
      h.emplace_back("Content-Encoding", std::string(variant->coding));
    }
    if (variant_exists) h.emplace_back("Vary", "Accept-Encoding");
    h.emplace_back("ETag", tag);
    h.emplace_back("Cache-Control", "no-cache");
    h.emplace_back("Last-Modified", http_date_seconds(mtime));
    return r;
  };

  // 4. Conditional request.
  if (conditions.if_none_match) {
    bool match = false;
    for_each_item(*conditions.if_none_match, ',', [&](std::string_view item) {
      item = trim_space_tab(item);
      match = item == tag || item == "*";
      return !match;
    });
    if (match) return common(file_response(304));
  }

  // 5. One byte range.
  if (variant == nullptr && conditions.range) {
    const bool range_applies = !conditions.if_range || trim_space_tab(*conditions.if_range) == tag;
    if (range_applies) {
      const auto outcome = parse_byte_range(*conditions.range, size);
      if (std::holds_alternative<RangeUnsatisfiable>(outcome)) {
        return add_header_owned(plain_status_response(416), "Content-Range",
                                "bytes */" + std::to_string(size));
      }
      if (const auto* range = std::get_if<ByteRange>(&outcome)) {
        if (::lseek(fd.get(), static_cast<off_t>(range->start), SEEK_SET) < 0)
          return plain_status_response(500);
        Response r = file_response(206, content_type, FileBody{std::move(fd), range->end - range->start + 1});
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                    std::to_string(range->end) + "/" + std::to_string(size));
        return common(std::move(r));
      }
    }
  }

  // 6. The whole file.
  return common(file_response(200, content_type, FileBody{std::move(fd), size}));
}

}  // namespace

FileConditions file_conditions_from(const Request& request) {
  return FileConditions{header_value(request, "if-none-match"), header_value(request, "range"),
                        header_value(request, "if-range"), header_value(request, "accept-encoding")};
}

bool accepts_coding(std::string_view accept_encoding, std::string_view coding) {
  bool accepted = false;
  for_each_item(accept_encoding, ',', [&](std::string_view item) {
    std::string_view name;
    std::optional<std::string_view> weight;
    bool first = true;
    for_each_item(item, ';', [&](std::string_view piece) {
      piece = trim_space_tab(piece);
      if (first) {
        name = piece;
        first = false;
      } else if (piece.starts_with("q=")) {
        weight = trim_space_tab(piece.substr(2));
        return false;
      }
      return true;
    });
    if (!iequals(name, coding) && name != "*") return true;
    std::optional<bool> above_zero;
    if (weight) above_zero = weight_above_zero(*weight);
    if (!above_zero.value_or(true)) return true;  // a zero weight doesn't end the search
    accepted = true;
    return false;
  });
  return accepted;
}

RangeOutcome parse_byte_range(std::string_view value, std::uint64_t size) {
  value = trim_space_tab(value);
  if (!value.starts_with("bytes=")) return RangeIgnored{};
  const std::string_view range_text = value.substr(6);
  if (range_text.find(',') != std::string_view::npos) return RangeIgnored{};
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return RangeIgnored{};
  const std::string_view first = trim_space_tab(range_text.substr(0, dash));
  const std::string_view second = trim_space_tab(range_text.substr(dash + 1));
  if (first.empty()) {
    if (second.empty()) return RangeIgnored{};
    const auto n = parse_u64(second);
    if (!n) return RangeIgnored{};
    if (size == 0 || *n == 0) return RangeUnsatisfiable{};
    return ByteRange{*n > size ? 0 : size - *n, size - 1};
  }
  const auto start = parse_u64(first);
  if (!start) return RangeIgnored{};
  std::optional<std::uint64_t> end;
  if (!second.empty()) {
    end = parse_u64(second);
    if (!end || *end < *start) return RangeIgnored{};
  }
  if (*start >= size) return RangeUnsatisfiable{};
  return ByteRange{*start, std::min(end.value_or(size - 1), size - 1)};
}

std::string entity_tag(std::uint64_t size, std::int64_t mtime_seconds, std::string_view variant_suffix) {
  char buf[64];
  auto* p = buf;
  *p++ = '"';
  p = std::to_chars(p, buf + sizeof buf, size, 16).ptr;
  *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, static_cast<std::uint64_t>(mtime_seconds < 0 ? 0 : mtime_seconds),
                    16)
          .ptr;
  std::string tag(buf, p);
  tag += variant_suffix;
  tag += '"';
  return tag;
}

Response serve_file_answer(const fs::path& file, std::string_view content_type,
                           const FileConditions& conditions) {
  const OpenTroubleScope trouble;
  return unless_open_trouble(serve_file_found(file, content_type, conditions), trouble.error(),
                             file.parent_path());
}

int open_failure_status(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case ENXIO:
    case EACCES:
    case EPERM:
      return 404;
    default:
      return 503;
  }
}

void report_file_trouble_to(std::shared_ptr<EventLog> log) {
  file_trouble_log().log.store(std::move(log));
}

namespace {

Response serve_file_found(const fs::path& file, std::string_view content_type, const FileConditions& conditions) {
  const auto folder = resolve(file.has_parent_path() ? file.parent_path().native() : std::string("."));
  return answer_file(
      resolve(file.native()), file.native(), content_type, conditions,
      [](const std::string& candidate, bool) { return resolve(candidate); },
      [&](std::string_view canonical) { return folder && is_inside(canonical, folder->canonical); });
}

}  // namespace

Response serve_file_entry(const fs::path& file, std::string_view content_type, const Request& request) {
  return serve_file_answer(file, content_type, file_conditions_from(request));
}

namespace {

// The folder, or the system's reason it can't be used; the caller says which folder it was.
Result<SiteFolder> open_site_folder(const fs::path& path) {
  std::error_code ec;
  SiteFolder folder;
  folder.path = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  folder.handle = platform::UniqueFd(::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.handle) return fail(std::error_code(errno, std::generic_category()).message());
  return folder;
}

// Whether the path asks for a folder: it ends with "/", written or encoded.
bool asks_for_folder(std::string_view path) {
  return path.ends_with('/') || (path.size() >= 3 && iequals(path.substr(path.size() - 3), "%2F"));
}

}  // namespace

Result<std::shared_ptr<StaticFiles>> StaticFiles::create(const fs::path& root, std::string index,
                                                         const std::map<std::string, fs::path>& landings) {
  std::shared_ptr<StaticFiles> files(new StaticFiles());
  // The caller names the root folder in its own error.
  auto root_folder = open_site_folder(root);
  if (!root_folder) return fail(std::move(root_folder.error()));
  files->root_ = std::move(*root_folder);
  files->index_ = std::move(index);
  for (const auto& [name, folder] : landings) {
    const fs::path path = files->root_.path / folder;
    auto landing = open_site_folder(path);
    if (!landing)
      return fail(std::move(landing.error()).wrap("the landing folder of " + name + " " + path.string() +
                                                   " can't be used"));
    files->landings_.emplace(name, std::move(*landing));
  }
  return files;
}

Response StaticFiles::serve(const Request& request) const {
  return serve_static_request(*this, request);
}

Result<std::shared_ptr<StaticFiles>> new_static_files(const fs::path& root) {
  return StaticFiles::create(root, "index.html", {});
}

Result<std::shared_ptr<StaticFiles>> static_files_for_host(const fs::path& root,
                                                           std::string_view default_document,
                                                           const std::map<std::string, fs::path>& landings) {
  return StaticFiles::create(
      root, default_document.empty() ? std::string("index.html") : std::string(default_document), landings);
}

Response serve_static_request(const StaticFiles& files, const Request& request) {
  const OpenTroubleScope trouble;
  return unless_open_trouble(serve_static_found(files, request), trouble.error(), files.root());
}

namespace {

Response serve_static_found(const StaticFiles& files, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return add_header(plain_status_response(405), "Allow", "GET, HEAD");
  }
  const FileConditions conditions = file_conditions_from(request);

  const SiteFolder* landing = nullptr;
  if (!files.landings().empty()) {
    if (const auto host = header_value(request, "host")) {
      const auto it = files.landings().find(host_name_from_header(*host));
      if (it != files.landings().end()) landing = &it->second;
    }
  }

  const auto segments = resolve_site_path(request.path);
  if (!segments) return plain_status_response(segments.error() == PathError::BadRequest ? 400 : 404);
  if (!segments->empty() && iequals(segments->front(), "private")) return plain_status_response(404);

  const SiteFolder& root_folder = files.root_folder();
  const std::string_view root = root_folder.path.native();
  // The place rules every served file (and stored variant) meets, with links resolved.
  auto allowed_in = [&](const SiteFolder& base, std::string_view canonical) {
    if (!is_inside(canonical, base.path.native())) return false;
    if (is_inside(canonical, root) && iequals(first_component_below(canonical, root), "private")) {
      return false;
    }
    if (&base == &root_folder) {
      for (const auto& [name, folder] : files.landings()) {
        if (is_inside(canonical, folder.path.native())) return false;
      }
    }
    return true;
  };

  std::string relative;
  for (const auto& s : *segments) {
    if (!relative.empty()) relative += '/';
    relative += s;
  }
  const SiteFolder* bases[2] = {landing, &root_folder};
  for (const SiteFolder* base : bases) {
    if (base == nullptr) continue;
    auto found = resolve_below(*base, relative);
    if (!found || !allowed_in(*base, found->canonical)) continue;

    std::string name;  // the file's own name: its content type and the place of its variants
    if (found->is_directory()) {
      if (request.path.empty() || request.path.back() != '/') {
        // Never a protocol-relative address: "//x" would send the client to another site.
        std::string_view path = request.path;
        while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
        Response r;
        r.status = 301;
        return add_header_owned(std::move(r), "Location", std::string(path) + "/");
      }
      // An absolute index replaces the folder, as joining paths does.
      name = files.index().starts_with('/') ? files.index() : join_path(found->canonical, files.index());
      found = resolve_at(*base, name);
      // The index meets the same rules: a link out of the site doesn't answer for the folder.
      if (!found || !found->is_regular() || !allowed_in(*base, found->canonical)) continue;
    } else if (asks_for_folder(request.path)) {
      continue;  // a file asked for as a folder, as a path under a file, is not there
    } else {
      name = std::move(found->canonical);
    }

    const auto type = mime_type_for(name);
    if (!type) return plain_status_response(404);
    return answer_file(
        std::move(found), name, *type, conditions,
        [&](const std::string& candidate, bool may_serve) {
          return resolve_at(*base, candidate, may_serve ? Lookup::look_then_open : Lookup::look_only);
        },
        [&](std::string_view variant) { return allowed_in(*base, variant); });
  }
  return plain_status_response(404);
}

}  // namespace

}  // namespace qv
