// Visitors' sessions: rows of qv_sessions named in the browser by a cookie that holds a random
// token (only its SHA-256 is stored), and the short act-as sessions a member opens to act as
// another member. Every statement runs on the caller's borrowed connection, limited to the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvserver/src/http/message.hpp"
#include "qvserver/src/pg/query.hpp"

namespace qv {

inline constexpr std::string_view kProxyCookieName = "qv_proxy";
inline constexpr std::int64_t kActAsLifetimeSeconds = 1800;
inline constexpr std::size_t kSessionTokenChars = 43;
inline constexpr std::string_view kProxyNeedsCallerMessage = "a proxy session needs a signed-in caller";

// One per host's page-call handler, shared by its threads.
struct SessionSettings {
  std::chrono::seconds idle_lifetime{28800};
  std::string cookie_name = "qv_session";
  std::atomic<std::uint64_t> new_sessions{0};  // sessions this handler stored
  std::atomic<bool> tables_ready{false};       // the schema script has run once
};

struct ProxyBy {
  std::string name;
  std::int64_t id = 0;
  friend bool operator==(const ProxyBy&, const ProxyBy&) = default;
};

// What a session holds. In an act-as session the first four fields are the member acted as.
struct SessionView {
  std::optional<std::int64_t> tenant;
  std::optional<std::int64_t> user_id;
  std::vector<std::string> roles;
  std::optional<std::string> user_name;
  std::optional<ProxyBy> proxy_by;      // only in an act-as session: the member who acts
  std::optional<std::string> set_cookie;  // a Set-Cookie value the answer must carry
};

// A new token: 32 random bytes in unpadded URL-safe base64 (43 characters).
std::string new_session_token();
// The row key of a token: the lower-case hexadecimal SHA-256 of its text.
std::string session_token_hash(std::string_view token);

// The Set-Cookie values: a session cookie (no lifetime), an act-as cookie (1,800 s), and the
// clearing of either; "; Secure" ends each only when `secure`.
std::string session_cookie_text(std::string_view name, std::string_view token, bool secure);
std::string proxy_cookie_text(std::string_view token, bool secure);
std::string cleared_cookie_text(std::string_view name, bool secure);

// The first well-formed token (43 URL-safe base64 characters) of a cookie named exactly `name`,
// over every cookie header in order; a malformed value is skipped.
std::optional<std::string> find_cookie(const Request& request, std::string_view name);

// The request's session: its act-as session while that is valid, else its own session while it
// is valid, else a new anonymous session with `new_tenant` and a cookie. A read moves last_seen.
PgResult<SessionView> resolve_session(SessionSettings& settings, PgConnection& connection, const Request& request,
                                      std::string_view host, std::optional<std::int64_t> new_tenant, bool secure);

// Stores a new session of the view's first five fields and answers its cookie. One new session in
// a hundred (the first included) also removes the idle rows of every host.
PgResult<std::string> create_session(SessionSettings& settings, PgConnection& connection, std::string_view host,
                                     const SessionView& view, bool secure);

// Ends the request's session (and the act-as sessions it started) and stores the view as a new
// one; answers the view with its cookie.
PgResult<SessionView> replace_session(SessionSettings& settings, PgConnection& connection, const Request& request,
                                      std::string_view host, SessionView view, bool secure);

// Ends the request's session; answers the text that clears its cookie.
PgResult<std::string> end_session(SessionSettings& settings, PgConnection& connection, const Request& request,
                                  std::string_view host, bool secure);

// Deletes the session named by the cookie `cookie_name` and the act-as sessions it started.
PgResult<void> delete_session(PgConnection& connection, std::string_view cookie_name, const Request& request,
                              std::string_view host);

// Ends the account's own sessions and those in which someone acts as it.
PgResult<void> delete_user_sessions(PgConnection& connection, std::string_view host, std::int64_t user_id);

// Opens an act-as session from the request's session (ending an earlier one) for the view, whose
// proxy_by names the acting member; answers the act-as cookie.
PgResult<std::string> start_acting_as(SessionSettings& settings, PgConnection& connection, const Request& request,
                                      std::string_view host, const SessionView& view, bool secure);

// Ends the request's act-as session; answers the text that clears the act-as cookie.
PgResult<std::string> end_acting_as(SessionSettings& settings, PgConnection& connection, const Request& request,
                                    std::string_view host, bool secure);

}  // namespace qv
