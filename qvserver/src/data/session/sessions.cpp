/*
 * Keeps browser sessions in qv_sessions, where a row is keyed by the hash of a random token and
 * the cookie carries the token itself. resolve_session turns a request's cookies into a view: an
 * act-as session first, then the member's own session, else a fresh one without an account.
 * Sign-in and sign-out go through replace_session and end_session, which delete the old row by way
 * of delete_session. An act-as row points to the own session that started it through proxy_parent
 * and is honoured only while that session lives. Operations that take the settings and a request
 * make sure of the tables first; create_session and the two delete functions leave that to their
 * callers.
 */
#include "qvserver/src/data/session/sessions.hpp"

#include <array>

#include "qv-worker/src/lib/base64.hpp"
#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/data/session/account_values.hpp"
#include "qvserver/src/data/session/accounts.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/store/api_token.hpp"

namespace qv {

namespace {

// Compared with the count before the increment, so the purge runs when that count is 0, 100, 200
// and so on.
constexpr std::uint64_t kPurgeEvery = 100;

std::string_view secure_part(bool secure) { return secure ? "; Secure" : ""; }

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Checks the shape alone, before a value is hashed and looked up; whether the session exists is
// for the database to say.
bool is_token(std::string_view value) {
  if (value.size() != kSessionTokenChars) return false;
  for (char c : value) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

PgParam text_param(std::string_view text) { return PgParam::text(std::string(text)); }
PgParam optional_integer(std::optional<std::int64_t> value) {
  return value ? PgParam::integer(*value) : PgParam::null();
}

// The bare count is bound as the secs of make_interval, so idle_lifetime has to count in seconds.
std::int64_t idle_seconds(const SessionSettings& settings) { return settings.idle_lifetime.count(); }

// The schema script once per handler, before the first statement of an operation.
PgResult<void> ensure_tables(SessionSettings& settings, PgConnection& connection) {
  // Two requests may both read false and both run the script; that does no harm, since it is
  // idempotent and its lock makes the runs follow one another. The flag is set after success, so a
  // failed run is tried again by the next operation.
  if (settings.tables_ready.load(std::memory_order_acquire)) return {};
  if (auto made = ensure_account_tables(connection); !made) return made;
  settings.tables_ready.store(true, std::memory_order_release);
  return {};
}

// A view from the cells of a RETURNING list: tenant, user_id, user_name, roles, and in an act-as
// row proxy_by and proxy_by_name.
SessionView view_from_row(const PgRows& rows, bool act_as) {
  // The first row is read without a check, so callers test for an empty result before they call.
  SessionView view;
  view.tenant = whole_number(row_cell_json(rows, 0, 0));
  view.user_id = whole_number(row_cell_json(rows, 0, 1));
  // A null name stays absent in the view instead of becoming an empty string.
  if (rows.rows[0].size() > 2 && rows.rows[0][2]) view.user_name = *rows.rows[0][2];
  view.roles = json_text_list(row_cell_json(rows, 0, 3));
  if (act_as) {
    if (auto by = whole_number(row_cell_json(rows, 0, 4))) {
      const bool named = rows.rows[0].size() > 5 && rows.rows[0][5];
      view.proxy_by = ProxyBy{named ? *rows.rows[0][5] : std::string(), *by};
    }
  }
  return view;
}

// The order is that of $1 to $6 in both INSERT statements, and start_acting_as appends $7 to $9
// after it. Roles travel as one JSON text, which the SQL unpacks into an array; an absent tenant,
// user or name becomes null.
std::vector<PgParam> view_params(const std::string& id_hash, std::string_view host, const SessionView& view) {
  return {PgParam::text(id_hash),
          text_param(host),
          optional_integer(view.tenant),
          optional_integer(view.user_id),
          view.user_name ? PgParam::text(*view.user_name) : PgParam::null(),
          PgParam::text(roles_json(view.roles))};
}

}  // namespace

// 32 random bytes are 256 bits, which at 6 bits a character make 43 characters without padding.
// is_token accepts kSessionTokenChars characters of this alphabet, so the byte count, the alphabet
// and that constant have to change together.
std::string new_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  draw_secret_bytes(bytes);
  return base64_encode(bytes, Base64Alphabet::url, false);
}

// The hash has to come out the same for the same token, because the statements find a row by
// equality with id_hash.
std::string session_token_hash(std::string_view token) { return token_hash(token); }

// There is no Max-Age, so the browser keeps the cookie for its own session, while the server ends
// the session by last_seen.
std::string session_cookie_text(std::string_view name, std::string_view token, bool secure) {
  std::string out(name);
  out += '=';
  out += token;
  out += "; Path=/; HttpOnly; SameSite=Lax";
  out += secure_part(secure);
  return out;
}

// Max-Age is the same constant that resolve_session holds against the row's created time, so
// cookie and row run out together.
std::string proxy_cookie_text(std::string_view token, bool secure) {
  std::string out(kProxyCookieName);
  out += '=';
  out += token;
  out += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
  out += std::to_string(kActAsLifetimeSeconds);
  out += secure_part(secure);
  return out;
}

// A browser replaces a cookie of the same name and path, so Path has to match the one the cookie
// was set with; Max-Age=0 then drops it at once.
std::string cleared_cookie_text(std::string_view name, bool secure) {
  std::string out(name);
  out += "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
  out += secure_part(secure);
  return out;
}

// Goes through every Cookie header and returns the first value of that name with the shape of a
// token. A misshapen value does not end the search, so a later cookie of the same name can still
// be found.
std::optional<std::string> find_cookie(const Request& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    if (header != "cookie") continue;
    std::string_view rest = value;
    while (true) {
      const std::size_t cut = rest.find(';');
      std::string_view piece = trim_white(rest.substr(0, cut));
      // The size test comes first, so that the index at name.size() stays inside the piece. The
      // '=' has to follow the name directly: a search for "sid" passes over "sid2=x".
      if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
        std::string_view token = piece.substr(name.size() + 1);
        if (is_token(token)) return std::string(token);
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return std::nullopt;
}

// Stores the view under a new token and answers the cookie text, the one place the token leaves
// by. The INSERT names neither created nor last_seen, so the table has to fill them in.
PgResult<std::string> create_session(SessionSettings& settings, PgConnection& connection, std::string_view host,
                                     const SessionView& view, bool secure) {
  const std::string token = new_session_token();
  auto stored = execute_statement(connection,
                                  "INSERT INTO qv_sessions (id_hash, host, tenant, user_id, user_name, roles) "
                                  "VALUES ($1, $2, $3, $4, $5, ARRAY(SELECT jsonb_array_elements_text($6::jsonb)))",
                                  view_params(session_token_hash(token), host, view));
  if (!stored) return std::unexpected(stored.error());
  // The counter is shared by concurrent requests; atomicity gives each its own number, and relaxed
  // order is enough because no other data hangs on it.
  if (settings.new_sessions.fetch_add(1, std::memory_order_relaxed) % kPurgeEvery == 0) {
    auto purged = execute_statement(connection, "DELETE FROM qv_sessions WHERE last_seen < now() - make_interval(secs => $1)",
                                    {PgParam::integer(idle_seconds(settings))});
    if (!purged) return std::unexpected(purged.error());
  }
  return session_cookie_text(settings.cookie_name, token, secure);
}

// Each lookup is an UPDATE with RETURNING, so checking a session and renewing its last_seen are
// one step. set_cookie is filled only when a new session is made.
PgResult<SessionView> resolve_session(SessionSettings& settings, PgConnection& connection, const Request& request,
                                      std::string_view host, std::optional<std::int64_t> new_tenant, bool secure) {
  if (auto ready = ensure_tables(settings, connection); !ready) return std::unexpected(ready.error());
  if (auto token = find_cookie(request, settings.cookie_name)) {
    const std::string session_hash = session_token_hash(*token);
    if (auto proxy = find_cookie(request, kProxyCookieName)) {
      // Here p is the act-as row and a the own session behind it. The row counts only if the
      // session cookie is its parent's, on the same host, and the parent still belongs to the
      // account named in proxy_by. The act-as limit runs from created, so use does not extend it,
      // while the idle limit is tested on the parent.
      auto act_as = query_with_params(
          connection,
          "UPDATE qv_sessions p SET last_seen = now() FROM qv_sessions a "
          "WHERE p.id_hash = $1 AND p.host = $2 AND p.proxy_by IS NOT NULL AND p.created > now() - make_interval(secs => $4) "
          "AND a.id_hash = $3 AND a.id_hash = p.proxy_parent AND a.host = $2 AND a.proxy_by IS NULL AND a.user_id = p.proxy_by "
          "AND a.last_seen > now() - make_interval(secs => $5) "
          "RETURNING p.tenant, p.user_id, p.user_name, array_to_json(p.roles), p.proxy_by, p.proxy_by_name",
          {PgParam::text(session_token_hash(*proxy)), text_param(host), PgParam::text(session_hash),
           PgParam::integer(kActAsLifetimeSeconds), PgParam::integer(idle_seconds(settings))});
      if (!act_as) return std::unexpected(act_as.error());
      if (!act_as->rows.empty()) {
        // The parent is renewed too, since the query above tests its last_seen; otherwise it would
        // go idle while the member is busy acting as someone else.
        auto parent = execute_statement(connection, "UPDATE qv_sessions SET last_seen = now() WHERE id_hash = $1 AND host = $2",
                                        {PgParam::text(session_hash), text_param(host)});
        if (!parent) return std::unexpected(parent.error());
        return view_from_row(*act_as, true);
      }
    }
    // Reached also when the act-as cookie matched nothing, so the member falls back to the own
    // session. The proxy_by IS NULL test keeps an act-as token from passing as an own session.
    auto own = query_with_params(
        connection,
        "UPDATE qv_sessions SET last_seen = now() WHERE id_hash = $1 AND host = $2 AND proxy_by IS NULL "
        "AND last_seen > now() - make_interval(secs => $3) "
        "RETURNING tenant, user_id, user_name, array_to_json(roles)",
        {PgParam::text(session_hash), text_param(host), PgParam::integer(idle_seconds(settings))});
    if (!own) return std::unexpected(own.error());
    if (!own->rows.empty()) return view_from_row(*own, false);
  }
  // No live session was found: the new one has the given tenant but no user and no roles.
  SessionView view;
  view.tenant = new_tenant;
  auto cookie = create_session(settings, connection, host, view, secure);
  if (!cookie) return std::unexpected(cookie.error());
  view.set_cookie = std::move(*cookie);
  return view;
}

// A changed view gets a new token and the old row goes first, so a token from before sign-in opens
// nothing afterwards. The act-as sessions started from the old session go with it.
PgResult<SessionView> replace_session(SessionSettings& settings, PgConnection& connection, const Request& request,
                                      std::string_view host, SessionView view, bool secure) {
  if (auto ready = ensure_tables(settings, connection); !ready) return std::unexpected(ready.error());
  if (auto gone = delete_session(connection, settings.cookie_name, request, host); !gone) {
    return std::unexpected(gone.error());
  }
  auto cookie = create_session(settings, connection, host, view, secure);
  if (!cookie) return std::unexpected(cookie.error());
  view.set_cookie = std::move(*cookie);
  return view;
}

PgResult<std::string> end_session(SessionSettings& settings, PgConnection& connection, const Request& request,
                                  std::string_view host, bool secure) {
  if (auto ready = ensure_tables(settings, connection); !ready) return std::unexpected(ready.error());
  if (auto gone = delete_session(connection, settings.cookie_name, request, host); !gone) {
    return std::unexpected(gone.error());
  }
  // The clearing cookie is answered even when the request brought no session, so a stale cookie
  // goes as well.
  return cleared_cookie_text(settings.cookie_name, secure);
}

PgResult<void> delete_session(PgConnection& connection, std::string_view cookie_name, const Request& request,
                              std::string_view host) {
  auto token = find_cookie(request, cookie_name);
  if (!token) return {};
  // One hash serves both tests: it finds the session itself and the act-as rows that name it as
  // parent. Without a session cookie no statement is run.
  auto done = execute_statement(connection, "DELETE FROM qv_sessions WHERE (id_hash = $1 OR proxy_parent = $1) AND host = $2",
                                {PgParam::text(session_token_hash(*token)), text_param(host)});
  if (!done) return std::unexpected(done.error());
  return {};
}

// Also removes sessions in which someone else acts as this user, as those rows carry the user's
// id. Act-as rows the user started carry another user_id and stay, but resolve_session no longer
// honours them once the parent row is gone.
PgResult<void> delete_user_sessions(PgConnection& connection, std::string_view host, std::int64_t user_id) {
  auto done = execute_statement(connection, "DELETE FROM qv_sessions WHERE host = $1 AND user_id = $2",
                                {text_param(host), PgParam::integer(user_id)});
  if (!done) return std::unexpected(done.error());
  return {};
}

// The view describes the account acted as, and proxy_by the member behind it. That id has to be
// the user_id of the own session's row, or resolve_session will never match the new row.
PgResult<std::string> start_acting_as(SessionSettings& settings, PgConnection& connection, const Request& request,
                                      std::string_view host, const SessionView& view, bool secure) {
  if (auto ready = ensure_tables(settings, connection); !ready) return std::unexpected(ready.error());
  auto session = find_cookie(request, settings.cookie_name);
  // The refusal travels as a database error with an empty code, because the result type has no
  // other way to carry a message.
  if (!session || !view.proxy_by) return std::unexpected(pg_error("", std::string(kProxyNeedsCallerMessage)));
  const std::string parent_hash = session_token_hash(*session);
  // Earlier act-as sessions of this own session end first, so starting a second one replaces the
  // first.
  auto ended = execute_statement(connection, "DELETE FROM qv_sessions WHERE proxy_parent = $1 AND host = $2",
                                 {PgParam::text(parent_hash), text_param(host)});
  if (!ended) return std::unexpected(ended.error());
  const std::string token = new_session_token();
  std::vector<PgParam> params = view_params(session_token_hash(token), host, view);
  params.push_back(PgParam::integer(view.proxy_by->id));
  params.push_back(PgParam::text(view.proxy_by->name));
  params.push_back(PgParam::text(parent_hash));
  auto stored = execute_statement(
      connection,
      "INSERT INTO qv_sessions (id_hash, host, tenant, user_id, user_name, roles, proxy_by, proxy_by_name, proxy_parent) "
      "VALUES ($1, $2, $3, $4, $5, ARRAY(SELECT jsonb_array_elements_text($6::jsonb)), $7, $8, $9)",
      params);
  if (!stored) return std::unexpected(stored.error());
  return proxy_cookie_text(token, secure);
}

PgResult<std::string> end_acting_as(SessionSettings& settings, PgConnection& connection, const Request& request,
                                    std::string_view host, bool secure) {
  if (auto ready = ensure_tables(settings, connection); !ready) return std::unexpected(ready.error());
  if (auto token = find_cookie(request, kProxyCookieName)) {
    // The proxy_by test limits the delete to act-as rows. The own session stays, and the next
    // resolve_session returns to it.
    auto done = execute_statement(connection, "DELETE FROM qv_sessions WHERE id_hash = $1 AND host = $2 AND proxy_by IS NOT NULL",
                                  {PgParam::text(session_token_hash(*token)), text_param(host)});
    if (!done) return std::unexpected(done.error());
  }
  return cleared_cookie_text(kProxyCookieName, secure);
}

}  // namespace qv
