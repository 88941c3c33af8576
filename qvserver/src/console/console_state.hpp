// The console's shared state (one per listener, held by every request thread), its in-memory
// sessions with their idle and absolute ends, the session cookie, the same-origin rule and the
// console's audit record.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvserver/src/console/console_accounts.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/lib/failure_table.hpp"
#include "qvserver/src/pipeline/context.hpp"

namespace qv {

class Node;

inline constexpr std::string_view kSessionCookie = "qvs_session";
inline constexpr std::chrono::seconds kSessionLifetime{43200};
// Failed sign-ins and setups an address may make within the throttle's window.
inline constexpr std::uint32_t kConsoleAddressLimit = 5;

struct ConsoleSession {
  std::string name;
  std::string csrf;  // 32 lower-case hexadecimal digits
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
  // The administrator's password stamp when the session was made (`password_stamp`); a use
  // under another stamp ends the session. None when the store had no such administrator.
  std::optional<std::string> stamp;
};

// A live session as a request sees it.
struct FoundSession {
  std::string token;
  std::string name;
  std::string csrf;
  // Set when the store couldn't be read to compare the password stamp: the session stays, and
  // this use is answered with the store's error instead of being let through.
  std::string store_error;
};

struct NewSession {
  std::string token;  // 64 lower-case hexadecimal digits
  std::string csrf;
};

// The sign-ins of the console, shared by the console and the port for programs so that a
// program's change of an administrator ends that administrator's sign-ins.
struct ConsoleSessions {
  std::mutex mu;
  std::unordered_map<std::string, ConsoleSession> map;
};

// What the console's state is made from.
struct ConsoleStateParts {
  ConsoleStore store;
  std::filesystem::path log_folder;
  std::filesystem::path setup_code_file;
  std::chrono::seconds idle{30 * 60};
  Node* node = nullptr;  // outlives the console: the node modes stop the console first
  std::shared_ptr<EventLog> log;
  std::optional<std::string> setup_code;
  bool plain = false;
  MonotonicClock clock = steady_clock_now();
  std::shared_ptr<ConsoleSessions> sessions;  // a new, empty table when none
};

class ConsoleState {
 public:
  explicit ConsoleState(ConsoleStateParts parts);
  ConsoleState(const ConsoleState&) = delete;
  ConsoleState& operator=(const ConsoleState&) = delete;

  const ConsoleStore store;
  const std::filesystem::path log_folder;
  const std::filesystem::path setup_code_file;
  const std::chrono::seconds idle;
  Node* const node;
  const std::shared_ptr<EventLog> log;
  FailureTable address_throttle;
  const bool plain;
  const MonotonicClock clock;

  // The setup code while one is held. Setup holds this lock for its whole run.
  std::mutex setup_mu;
  std::optional<std::string> setup_code;
  // While a code is held and the store has no node administrator; one found there ends it.
  bool setup_needed();

  // A session that keeps `stamp`, the stamp of the password its sign-in checked (none: not
  // compared, as for a name the store has no administrator of).
  NewSession create_session(std::string_view name, std::optional<std::string> stamp);
  // The same with the stamp the store holds now; its error, and no session, when it can't be read.
  Result<NewSession> create_session(std::string_view name);
  // A live session's copy, its last use moved to now; an ended one is removed, and so is one
  // whose administrator's password was set since it was made. While the store can't be read the
  // session stays and comes back with `store_error` set.
  std::optional<FoundSession> find_session(std::string_view token);
  void end_session(std::string_view token);
  // Every session of `name` ends, except (in the second form) the one under `keep`, which takes
  // `keep_stamp`, the stamp of the password just set.
  void end_account_sessions(std::string_view name);
  void end_account_sessions(std::string_view name, std::string_view keep, std::optional<std::string> keep_stamp);
  std::size_t session_count();

 private:
  bool live(const ConsoleSession& session, std::chrono::steady_clock::time_point now) const;
  const std::shared_ptr<ConsoleSessions> sessions_;
};

// The free-function names of the session operations.
inline NewSession create_console_session(ConsoleState& state, std::string_view name,
                                         std::optional<std::string> stamp) {
  return state.create_session(name, std::move(stamp));
}
inline std::optional<FoundSession> find_console_session(ConsoleState& state, std::string_view token) {
  return state.find_session(token);
}
inline void end_console_session(ConsoleState& state, std::string_view token) { state.end_session(token); }
inline void end_account_sessions(ConsoleState& state, std::string_view name) { state.end_account_sessions(name); }

// The value of `qvs_session=` in the first Cookie header (possibly empty); none when absent.
std::optional<std::string_view> session_cookie_value(const Request& request);
// The session of the request's cookie, found once (a use of the session).
std::optional<FoundSession> request_session(ConsoleState& state, const Request& request);

// "qvs_session={token}; Path=/; [Secure; ]HttpOnly; SameSite=Strict", and its clearing form.
std::string session_cookie(std::string_view token, bool plain);
std::string cleared_session_cookie(bool plain);

// With both an Origin and a Host header, the origin must be "{http|https}://{host}"; a missing
// header passes.
bool origin_allowed(const Request& request, bool plain);

// Letters and digits only, lower case made upper case.
std::string normalize_setup_code(std::string_view code);
// Nine characters: four of the alphabet, "-", four more; one random byte a character.
std::string new_setup_code();

// The console's audit record: "{user}@{ip} {event} {target}: {result}" with the fields user,
// ip, target and result, handed to the state's log once.
void console_event(EventLog& log, std::string event, LogLevel level, std::string_view user,
                   const platform::IpAddress& client, std::string_view target, std::string_view result);

// {"error": text}, and the compact JSON of a value; both "application/json", no other header.
Response console_error_answer(std::uint16_t status, std::string_view text);
Response console_json_answer(std::uint16_t status, const Json& value);

// The name as typed at a sign-in or setup: white space trimmed, ASCII letters lower-cased.
std::string typed_account_name(std::string_view name);

}  // namespace qv
