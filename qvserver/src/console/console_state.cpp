/*
 * Keeps the console's sign-ins in a table guarded by its own mutex and holds the helpers around
 * them. A request's cookie yields a token, the token finds a session, and the session counts only
 * while it is within its idle and total limits and its password stamp still matches the store. The
 * setup code has a separate lock. The table can be shared with another listener, so it is changed
 * only under the mutex that travels with it.
 */
#include "qvserver/src/console/console_state.hpp"

#include <unistd.h>

#include <array>

#include "qvserver/src/lib/ascii_text.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

// Members are initialised in the order the class declares them: the throttle gets its copy of the
// clock before the clock is moved from. A missing log or session table is replaced by a new one,
// so later code uses both without a null check.
ConsoleState::ConsoleState(ConsoleStateParts parts)
    : store(std::move(parts.store)),
      log_folder(std::move(parts.log_folder)),
      setup_code_file(std::move(parts.setup_code_file)),
      idle(parts.idle),
      node(parts.node),
      log(parts.log ? std::move(parts.log) : std::make_shared<ConsoleLog>()),
      address_throttle(kConsoleAddressLimit, parts.clock),
      plain(parts.plain),
      clock(std::move(parts.clock)),
      setup_code(std::move(parts.setup_code)),
      sessions_(parts.sessions ? std::move(parts.sessions) : std::make_shared<ConsoleSessions>()) {}

bool ConsoleState::setup_needed() {
  std::lock_guard lock(setup_mu);
  // Once the code is gone the answer stays false and the store is no longer read.
  if (!setup_code) return false;
  // An administrator may have been added beside the running console (--add-node-admin): the
  // store decides, and then the code and its file go.
  if (auto admins = list_node_admins(store.store); admins && !admins->empty()) {
    setup_code.reset();
    (void)::unlink(setup_code_file.c_str());
    return false;
  }
  return true;
}

// Both limits are strict. With an idle time of 1800 seconds, a session last used 1799 seconds ago
// lives and one at 1800 has ended. Steady use doesn't extend the total: after 43200 seconds, 12
// hours, it ends anyway.
bool ConsoleState::live(const ConsoleSession& session, std::chrono::steady_clock::time_point now) const {
  return now - session.last_used < idle && now - session.created < kSessionLifetime;
}

Result<NewSession> ConsoleState::create_session(std::string_view name) {
  auto stamp = node_admin_stamp(store.store, name);
  if (!stamp) return fail(std::move(stamp.error()));
  return create_session(name, std::move(*stamp));
}

NewSession ConsoleState::create_session(std::string_view name, std::optional<std::string> stamp) {
  NewSession made{random_hex_secret(32), random_hex_secret(16)};
  std::lock_guard lock(sessions_->mu);
  const auto now = clock();
  // An ended session is otherwise removed only when its token is presented again, so each sign-in
  // clears out the abandoned ones and the table doesn't keep growing with them.
  std::erase_if(sessions_->map, [&](const auto& item) { return !live(item.second, now); });
  sessions_->map[made.token] = ConsoleSession{std::string(name), made.csrf, now, now, std::move(stamp)};
  return made;
}

std::optional<FoundSession> ConsoleState::find_session(std::string_view token) {
  std::optional<std::string> stamp;
  FoundSession found;
  {
    std::lock_guard lock(sessions_->mu);
    const auto it = sessions_->map.find(std::string(token));
    if (it == sessions_->map.end()) return std::nullopt;
    const auto now = clock();
    if (!live(it->second, now)) {
      sessions_->map.erase(it);
      return std::nullopt;
    }
    it->second.last_used = now;
    // Copied while the lock is held, because another thread may erase the entry as soon as it is
    // released.
    found = FoundSession{it->first, it->second.name, it->second.csrf};
    stamp = it->second.stamp;
  }
  if (!stamp) return found;
  // The store is read outside the table's lock.
  auto now_stamp = node_admin_stamp(store.store, found.name);
  if (!now_stamp) {
    found.store_error = now_stamp.error().one_line();
    return found;
  }
  // A stamp that differs means the password was set again or the administrator is gone, and the
  // session ends.
  if (*now_stamp == stamp) return found;
  std::lock_guard lock(sessions_->mu);
  // The lock was released during the store read, so the entry is looked up again. It is erased
  // only if it still has the old stamp: a password change may meanwhile have given this kept
  // session the new one.
  if (const auto it = sessions_->map.find(found.token);
      it != sessions_->map.end() && it->second.stamp == stamp)
    sessions_->map.erase(it);
  return std::nullopt;
}

void ConsoleState::end_session(std::string_view token) {
  std::lock_guard lock(sessions_->mu);
  sessions_->map.erase(std::string(token));
}

void ConsoleState::end_account_sessions(std::string_view name) {
  std::lock_guard lock(sessions_->mu);
  std::erase_if(sessions_->map, [&](const auto& item) { return item.second.name == name; });
}

void ConsoleState::end_account_sessions(std::string_view name, std::string_view keep,
                                        std::optional<std::string> keep_stamp) {
  std::lock_guard lock(sessions_->mu);
  std::erase_if(sessions_->map,
                [&](const auto& item) { return item.second.name == name && item.first != keep; });
  // Without the new stamp the kept session would end at its next use. The name test stops a token
  // of another administrator from receiving it.
  if (const auto it = sessions_->map.find(std::string(keep)); it != sessions_->map.end() && it->second.name == name)
    it->second.stamp = std::move(keep_stamp);
}

// Sessions past their limits count too until something removes them.
std::size_t ConsoleState::session_count() {
  std::lock_guard lock(sessions_->mu);
  return sessions_->map.size();
}

std::optional<std::string_view> session_cookie_value(const Request& request) {
  const auto header = header_value(request, "cookie");
  if (!header) return std::nullopt;
  std::string_view rest = *header;
  // This is kSessionCookie with "=" added, and the two must change together or the cookies set
  // below won't be found.
  constexpr std::string_view kPrefix = "qvs_session=";
  while (true) {
    // Takes one piece up to each semicolon: "a=1; qvs_session=ab12" first gives "a=1", then
    // "qvs_session=ab12" after trimming, and returns "ab12". The first match wins. The result is a
    // view into the request's header, so it mustn't outlive the request.
    const auto semicolon = rest.find(';');
    const std::string_view piece = trim_ascii_space(rest.substr(0, semicolon));
    if (piece.starts_with(kPrefix)) return piece.substr(kPrefix.size());
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

std::optional<FoundSession> request_session(ConsoleState& state, const Request& request) {
  const auto token = session_cookie_value(request);
  if (!token) return std::nullopt;
  return state.find_session(*token);
}

namespace {
std::string_view cookie_attributes(bool plain) {
  // Secure is left out over plain HTTP, since browsers don't return such a cookie over an
  // unencrypted connection in general.
  return plain ? "HttpOnly; SameSite=Strict" : "Secure; HttpOnly; SameSite=Strict";
}
}  // namespace

std::string session_cookie(std::string_view token, bool plain) {
  std::string out(kSessionCookie);
  out += '=';
  out += token;
  out += "; Path=/; ";
  out += cookie_attributes(plain);
  return out;
}

// Name and path must equal those of the cookie being cleared, or the browser keeps the old one.
// Max-Age=0 makes it expire at once.
std::string cleared_session_cookie(bool plain) {
  std::string out(kSessionCookie);
  out += "=; Path=/; ";
  out += cookie_attributes(plain);
  out += "; Max-Age=0";
  return out;
}

bool origin_allowed(const Request& request, bool plain) {
  const auto origin = header_value(request, "origin");
  const auto host = header_value(request, "host");
  if (!origin || !host) return true;
  std::string expected = plain ? "http://" : "https://";
  expected += *host;
  return *origin == expected;
}

// Dashes and spaces drop out, so "abcd-2345" and "ABCD 2345" both become "ABCD2345".
std::string normalize_setup_code(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string new_setup_code() {
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::array<std::uint8_t, 8> bytes{};
  draw_secret_bytes(bytes);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    // The alphabet has exactly 32 characters, without I, O, 0 and 1, which are easily confused.
    // The low five bits of a byte therefore pick each one equally often: 200 & 31 is 8, which
    // gives "J". Another alphabet length would need another way of picking.
    code += kAlphabet[bytes[i] & 31];
  }
  return code;
}

void console_event(EventLog& log, std::string event, LogLevel level, std::string_view user,
                   const platform::IpAddress& client, std::string_view target, std::string_view result) {
  LogEvent ev;
  const std::string ip = client.to_string();
  // The message is built before the event name is moved into the record, as it needs that name
  // too.
  ev.msg = std::string(user) + "@" + ip + " " + event + " " + std::string(target) + ": " + std::string(result);
  ev.event = std::move(event);
  ev.level = level;
  ev.fields = {{"user", Json(std::string(user))},
               {"ip", Json(ip)},
               {"target", Json(std::string(target))},
               {"result", Json(std::string(result))}};
  log.event(ev);
}

Response console_error_answer(std::uint16_t status, std::string_view text) {
  return console_json_answer(status, Json{{"error", std::string(text)}});
}

Response console_json_answer(std::uint16_t status, const Json& value) {
  return json_response(status, json_dump(value));
}

std::string typed_account_name(std::string_view name) {
  std::string out(trim_ascii_space(name));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qv
