// The small operations that the modes and one-shot commands of the server program share:
// addresses shown to people, JSON files, the errors of settings that can't be used, whole
// numbers, and the list helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/socket.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/config/problem.hpp"
#include "qvserver/src/service/environment.hpp"

namespace qv::site {

// A copy of the text with every "127.0.0.1" replaced by "localhost".
std::string localhost_text(std::string_view text);

// The URL a person opens for a listening address: "http" when `plain`, else "https"; host
// "localhost" for 127.x.x.x and ::1; the port left out when it is the scheme's default.
std::string address_url(const platform::SocketAddress& address, bool plain);

// The file as UTF-8 text without its leading U+FEFF characters, parsed as one JSON value;
// nothing when it can't be read or isn't JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// The whole file as bytes, or the system's reason (callers add which file).
Result<std::string> read_text_file(const std::filesystem::path& path);

// `text` without the U+FEFF characters at its beginning.
std::string_view skip_byte_order_marks(std::string_view text);

// The current time as "2024-05-01T13:45:07.042Z".
std::string utc_now_text();

// The descriptors a node keeps for as long as it runs: each host its root folder's handle from
// its start and its access file from its first request, and the process's own few. A warning
// when they can't fit under `limit` (the pools' connections come on top, so they are left out:
// counted, they would make every large node warn).
inline constexpr std::uint64_t kOwnDescriptors = 64;
std::optional<Problem> descriptor_shortfall(const NodeSettings& settings, std::uint64_t limit);

// The display text of each problem.
std::vector<std::string> problem_texts(const std::vector<Problem>& problems);
// The settings as a one-shot command that uses no secret reads them: a `${env:…}` secret whose
// variable isn't set (the service's environment has it, a shell may not) is a warning, written
// on standard error, and the command goes on.
std::expected<NodeSettings, std::vector<Problem>> load_settings_for_command(const std::filesystem::path& config);
// "{path} can't be used: {problems joined by "; "}".
Error unusable_settings_error(const std::filesystem::path& path, const std::vector<Problem>& problems);
// "{path} can't be used, so it isn't moved: {problems joined by "; "}".
Error unmovable_settings_error(const std::filesystem::path& path, const std::vector<Problem>& problems);

// "the database: {text}", the error of a command whose database connection fails.
Error database_error(std::string_view text);

// Decimal digits, optionally after one "+", at most 2^64 - 1.
Result<std::uint64_t> parse_whole_number(std::string_view text);

// An optional "+" or "-", then decimal digits, within a signed 64-bit number.
Result<std::int64_t> parse_signed_whole_number(std::string_view text);

// The comma-separated items, trimmed, empty items dropped, each read as a socket address; the
// first item that isn't one is the error.
Result<std::vector<platform::SocketAddress>> collect_addresses(std::string_view text);
// collect_addresses, and "no address given" when no item is left.
Result<std::vector<platform::SocketAddress>> parse_address_list(std::string_view text);

// The command-line arguments after the program's name.
std::vector<std::string> program_arguments(int argc, char** argv);

// The roles that are not in `list`, in order.
std::vector<std::string> unlisted_roles(const std::vector<std::string>& roles, const std::vector<std::string>& list);

// "http://{address}" for each plain address, then "https://{address}" for each TLS address.
std::vector<std::string> address_urls(const std::vector<platform::SocketAddress>& http,
                                      const std::vector<platform::SocketAddress>& https);

// Each port raised by n (stopping at 65535), or lowered by n (stopping at 0).
std::vector<platform::SocketAddress> ports_raised(std::vector<platform::SocketAddress> addresses, std::uint16_t n);
std::vector<platform::SocketAddress> ports_lowered(std::vector<platform::SocketAddress> addresses, std::uint16_t n);

// "a; b; c".
std::string join(const std::vector<std::string>& items, std::string_view separator);

// How a failure that ends the program is written: "Error: {message}", and when it has causes a
// blank line, "Caused by:" and each cause indented by four spaces (numbered from 0 when there
// are two or more). Ends with a line feed.
std::string error_report(const Error& error);

}  // namespace qv::site
