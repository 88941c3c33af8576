/*
 * Helpers that turn addresses, files, settings and numbers into values, or into messages for
 * people. Nothing is kept between calls: the functions work on their arguments, and a few also
 * read a file or the clock or write to standard error. Failures come back as return values, not as
 * exceptions thrown here. Several functions stand on a lower one, so a change there shows above:
 * signed numbers on unsigned ones, parse_address_list on collect_addresses, and read_json_file on
 * read_text_file and skip_byte_order_marks.
 */
#include "src/bin/site/common.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qvserver/src/config/secret_ref.hpp"
#include "qvserver/src/lib/stream_read.hpp"
#include "qvserver/src/lib/utc_time.hpp"

namespace qv::site {

std::string localhost_text(std::string_view text) {
  constexpr std::string_view kLoopback = "127.0.0.1";
  std::string out;
  while (true) {
    const auto at = text.find(kLoopback);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) break;
    out.append("localhost");
    text.remove_prefix(at + kLoopback.size());
  }
  return out;
}

std::string address_url(const platform::SocketAddress& address, bool plain) {
  const std::string_view scheme = plain ? "http" : "https";
  const std::uint16_t default_port = plain ? 80 : 443;
  const auto& ip = address.ip;
  std::string host;
  // IPv4 loopback is the whole 127 block, told by its first byte, while IPv6 has the single
  // address ::1. Other IPv6 hosts get brackets below, because their own colons would otherwise run
  // into the one before the port.
  if ((ip.is_v4() && ip.bytes[0] == 127) || (!ip.is_v4() && ip == *platform::parse_ip_address("::1")))
    host = "localhost";
  else if (ip.is_v4())
    host = ip.to_string();
  else
    host = "[" + ip.to_string() + "]";
  std::string url = std::string(scheme) + "://" + host;
  // Port 443 is left out of an https URL but kept in an http one, whose default is 80.
  if (address.port != default_port) url += ":" + std::to_string(address.port);
  return url;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is copied before another call can change it. A stream that fails without setting it is
    // reported as ENOENT, so the message doesn't read "Success".
    const int err = errno;
    return fail(std::string(std::strerror(err != 0 ? err : ENOENT)));
  }
  auto text = read_rest(in);
  if (!text) return fail(std::string(std::strerror(EIO)));
  return std::move(*text);
}

std::string_view skip_byte_order_marks(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux a folder can be opened for reading like a file, so it is turned away before the
  // stream is tried.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  // No callback and no exceptions: malformed text comes back as a discarded value, which the next
  // line turns into nothing.
  auto parsed = Json::parse(skip_byte_order_marks(*text), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string utc_now_text() {
  return format_utc_time(std::chrono::system_clock::now()).timestamp;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::vector<std::string> problem_texts(const std::vector<Problem>& problems) {
  std::vector<std::string> texts;
  texts.reserve(problems.size());
  for (const auto& p : problems) texts.push_back(problem_display(p));
  return texts;
}

std::expected<NodeSettings, std::vector<Problem>> load_settings_for_command(const std::filesystem::path& config) {
  // Only the unset-secret warnings are printed. Other problems of settings that loaded stay in the
  // result for the caller, and settings that failed to load come back as their list of problems.
  auto loaded = load_server_config(config, UnsetSecret::warning);
  if (loaded)
    for (const auto& p : loaded->problems)
      if (is_unset_secret_warning(p)) std::fprintf(stderr, "%s\n", problem_display(p).c_str());
  return loaded;
}

Error unusable_settings_error(const std::filesystem::path& path, const std::vector<Problem>& problems) {
  return Error(path.string() + " can't be used: " + join(problem_texts(problems), "; "));
}

Error unmovable_settings_error(const std::filesystem::path& path, const std::vector<Problem>& problems) {
  return Error(path.string() + " can't be used, so it isn't moved: " + join(problem_texts(problems), "; "));
}

Error database_error(std::string_view text) {
  return Error("the database: " + std::string(text));
}

Result<std::uint64_t> parse_whole_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse a number from an empty text");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in \"" + std::string(text) + "\"");
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in \"" + std::string(text) + "\"");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. With
    // value 1844674407370955161 the digit 5 still fits and gives 2^64 - 1; with the digit 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return fail("number too large to fit in 64 bits");
    value = value * 10 + digit;
  }
  return value;
}

Result<std::int64_t> parse_signed_whole_number(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view rest = negative ? text.substr(1) : text;
  // parse_whole_number accepts a leading "+", so "-+5" has to be stopped here. A lone "-" is
  // stopped too, or it would be reported as an empty text.
  if (negative && (rest.empty() || rest.front() == '+')) return fail("invalid digit found in \"" + std::string(text) + "\"");
  auto magnitude = parse_whole_number(rest);
  if (!magnitude) {
    // The inner message quotes the text without its minus sign, so it is built again around what
    // was typed: "-1x" is reported as "-1x", not "1x".
    if (magnitude.error().message.starts_with("invalid digit"))
      return fail("invalid digit found in \"" + std::string(text) + "\"");
    return fail(std::move(magnitude.error()));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMax + 1) return fail("number too small to fit in 64 bits");
    // The negative range reaches one further than the positive one. The magnitude 2^63 has no
    // positive int64_t to negate, so INT64_MIN is returned directly.
    return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return fail("number too large to fit in 64 bits");
  return static_cast<std::int64_t>(*magnitude);
}

Result<std::vector<platform::SocketAddress>> collect_addresses(std::string_view text) {
  std::vector<platform::SocketAddress> addresses;
  // A text without items gives an empty list, which is a success here. Only parse_address_list
  // makes it an error.
  for (const auto& item : split_list(text)) {
    auto address = platform::parse_socket_address(item);
    if (!address)
      return fail("invalid socket address " + item +
                  " (expected an IP address and a port, such as 127.0.0.1:8080 or [::1]:8080)");
    addresses.push_back(*address);
  }
  return addresses;
}

Result<std::vector<platform::SocketAddress>> parse_address_list(std::string_view text) {
  auto addresses = collect_addresses(text);
  if (addresses && addresses->empty()) return fail("no address given");
  return addresses;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::vector<std::string> unlisted_roles(const std::vector<std::string>& roles, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // The search is exact and runs once per role, so a role that is repeated in `roles` and absent
  // from `list` is returned each time.
  for (const auto& r : roles)
    if (std::find(list.begin(), list.end(), r) == list.end()) out.push_back(r);
  return out;
}

std::vector<std::string> address_urls(const std::vector<platform::SocketAddress>& http,
                                      const std::vector<platform::SocketAddress>& https) {
  std::vector<std::string> out;
  for (const auto& a : http) out.push_back("http://" + a.to_string());
  for (const auto& a : https) out.push_back("https://" + a.to_string());
  return out;
}

std::vector<platform::SocketAddress> ports_raised(std::vector<platform::SocketAddress> addresses, std::uint16_t n) {
  // The sum is made in unsigned, where it can't wrap, and is capped before it is narrowed: port
  // 65000 raised by 1000 gives 65535, not 464.
  for (auto& a : addresses) a.port = static_cast<std::uint16_t>(std::min<unsigned>(65535u, a.port + unsigned{n}));
  return addresses;
}

std::vector<platform::SocketAddress> ports_lowered(std::vector<platform::SocketAddress> addresses, std::uint16_t n) {
  // The comparison comes before the subtraction, so port 80 lowered by 100 gives 0 instead of
  // wrapping to a high port.
  for (auto& a : addresses) a.port = a.port > n ? static_cast<std::uint16_t>(a.port - n) : 0;
  return addresses;
}

std::string error_report(const Error& error) {
  std::string out = "Error: " + error.message + "\n";
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    out += "    " + error.causes.front() + "\n";
  } else {
    for (std::size_t i = 0; i < error.causes.size(); ++i)
      out += "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
  }
  return out;
}

std::optional<Problem> descriptor_shortfall(const NodeSettings& settings, std::uint64_t limit) {
  const std::uint64_t hosts = settings.hosts.size();
  // 480 hosts need 2 * 480 + 64 = 1024 descriptors, which a limit of 1024 just allows; 481 hosts
  // need 1026 and bring the warning.
  const std::uint64_t needed = 2 * hosts + kOwnDescriptors;
  if (needed <= limit) return std::nullopt;
  return Problem{Severity::warning, settings.config_file.string(), "hosts",
                 std::to_string(hosts) + " host(s) keep " + std::to_string(2 * hosts) +
                     " descriptors open (a root folder and an access file each) and the node " +
                     std::to_string(kOwnDescriptors) + " of its own, but it may open only " + std::to_string(limit) +
                     ": sites will go unanswered; raise the limit (LimitNOFILE= in the unit, ulimit -n)"};
}

}  // namespace qv::site
