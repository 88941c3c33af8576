// The console's calls: `console_execute` (the page calls ?/execute/<function>, with the
// page-call road's checks), `console_api` (the call table under /api/), and `console_health`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/console/console_state.hpp"

namespace qv {

// Who a call of the table runs for: a signed-in administrator, or a program ("token:{name}",
// with empty tokens).
struct ConsoleCaller {
  std::string token;
  std::string name;
  std::string csrf;
  bool program() const { return token.empty(); }
};

// The refusal of a call meant for a person, asked for by a program.
inline constexpr std::string_view kPersonOnly = "that is for a person signed in to Server administration, not for a program";

// A page call whose function name and body the router has checked; `data` is null when absent.
Response console_execute(ConsoleState& state, std::string_view function, const Json& data, const Request& request,
                         const RequestContext& context);

// One call of the table; the request's path still begins with /api/.
Response console_api(ConsoleState& state, const Request& request, const RequestContext& context,
                     const ConsoleCaller& caller);

// The path's pieces after its leading /api/ (repeated prefixes too), split at every '/', empty
// pieces included.
std::vector<std::string_view> api_pieces(std::string_view path);

// The line count of a log tail from the query: the first "lines=" piece, an optional '+' and
// decimal digits, at most 2,000 and 1 for 0; anything else the default 200.
std::uint64_t lines_query(const std::optional<std::string>& query);

// The last `count` JSON records of the newest "{prefix}*.jsonl" file of the folder, read from
// at most its last 1 MiB; every failure gives fewer records, never an error.
Json read_log_tail(const std::filesystem::path& folder, std::string_view prefix, std::uint64_t count);

// GET and HEAD /health, with no sign-in: 200 "ok", or 503 "degraded" while a host failed or was
// left out, or a running host has an error.
Response console_health(Node* node);

}  // namespace qv
