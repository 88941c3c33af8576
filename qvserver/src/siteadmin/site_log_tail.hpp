// The last lines of a site's back-end output: the newest "process-<site>-<date>.log" file that
// the supervisor writes in the node's logs folder, read from at most its last 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The most of a file's end that `site_log_tail` reads.
inline constexpr std::uintmax_t kSiteLogTailBytes = 65'536;

// The last `limit` lines of the newest output file of `site`'s back-end program, in file order,
// invalid UTF-8 replaced. A read that starts inside the file drops its first, maybe cut, line.
// Never fails: a folder or file that can't be read gives no lines.
std::vector<std::string> site_log_tail(const std::filesystem::path& folder, std::string_view site,
                                       std::size_t limit);

}  // namespace qv
