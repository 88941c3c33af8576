/*
 * Runs the administrators' calls against the node, its store and its logs, and answers the health
 * question. A page call enters through console_execute, which checks the session, the origin and
 * the CSRF secret, then rewrites the call as an internal /api/ request and hands it to
 * console_api. Requests from the /api/ road reach the same console_api, so both roads share one
 * table of handlers. The handlers work on the shared ConsoleState, whose node pointer may be null,
 * so those that need the node test it first. Changes to accounts go to the store before any
 * sign-in is ended.
 */
#include "qvserver/src/console/console_calls.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <vector>

#include "qvserver/src/config/text_rules.hpp"
#include "qvserver/src/conn/descriptor_shortage.hpp"
#include "qvserver/src/console/api_token_name.hpp"
#include "qvserver/src/console/console_sign_in.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/store/api_token.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/host_renewal.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"
#include "qvserver/src/node/site_creation.hpp"

namespace qv {

namespace {

// The internal /api/ request of a page call: the page's headers, the JSON of `data` as a
// POST's body.
Request internal_request(const Request& page, std::string method, std::string api_path, const Json& data) {
  // The query stays unset here; internal_call adds one where the call has it. A POST without data
  // carries the dump of a JSON null, which suits calls such as logout and reload because their
  // handlers don't read the body.
  Request out;
  out.method = std::move(method);
  out.path = "/api/" + api_path;
  out.headers = page.headers;
  if (out.method == "POST") out.body = json_dump(data);
  out.http11 = page.http11;
  return out;
}

// Bounds the memory one log read takes, however large the file has grown.
constexpr std::size_t kTailBytes = 1048576;
// Used by the page road only. That road always writes an explicit lines= into the internal query,
// so the default of 200 in lines_query doesn't apply to it.
constexpr std::uint64_t kDefaultPageLines = 500;

// A `name` of a page call: a non-empty text without '#', '/' or '?'.
std::optional<std::string> page_name(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find("name");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& name = it->get_ref<const std::string&>();
  // The name is spliced into a path such as hosts/shop/start, which api_pieces splits at each
  // slash. A name like a/b would make four pieces instead of three and shift the action out of its
  // place.
  if (name.empty() || name.find_first_of("#/?") != std::string::npos) return std::nullopt;
  return name;
}

// An `id` of a page call: a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> page_id(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto it = data.find("id");
  if (it == data.end()) return std::nullopt;
  // Unsigned values are tested first because the JSON library's integer test is true for them as
  // well. Here 9223372036854775808 is refused, where a plain cast to the signed type would turn it
  // negative.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Parsed numbers that get this far are negative integers or fractions. A value written as 5.0 is
  // a floating-point number to the library and gives none.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// `lines` of a page call when it is a non-negative JSON integer, else 500.
std::uint64_t page_lines(const Json& data) {
  if (!data.is_object()) return kDefaultPageLines;
  const auto it = data.find("lines");
  if (it == data.end()) return kDefaultPageLines;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this covers a signed value built in
  // code. A negative one such as -1 falls through to the default of 500.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultPageLines;
}

// Calls console_api directly, without the session, CSRF and origin checks that the router makes
// for /api/ requests. Callers must have made their own checks first, as console_execute does.
Response internal_call(ConsoleState& state, const Request& page, const RequestContext& context,
                       const ConsoleCaller& caller, std::string method, std::string api_path, const Json& data,
                       std::optional<std::string> query = std::nullopt) {
  Request internal = internal_request(page, std::move(method), std::move(api_path), data);
  internal.query = std::move(query);
  return console_api(state, internal, context, caller);
}

Response message_answer(std::string message) {
  return console_json_answer(200, Json{{"message", std::move(message)}, {"ok", true}});
}

Response node_missing() { return console_error_answer(409, "the node isn't running"); }

Response node_status(ConsoleState& state) {
  // A null node and a node that yields no list end in the same 503, so the dereference below sees
  // a filled value.
  const auto status = state.node ? host_status_list(*state.node) : std::nullopt;
  if (!status) return console_error_answer(503, "the node isn't running");
  return console_json_answer(200, *status);
}

Response reload(ConsoleState& state, const RequestContext& context, const ConsoleCaller& caller) {
  // A missing node becomes a report that wasn't applied, with the reason in its last list. It then
  // takes the same path as a real failure: logged as a warning and answered with 422.
  const ReloadResult report =
      state.node ? reload_node(*state.node) : ReloadResult{false, {}, {"the node isn't running"}};
  std::string joined;
  // Puts the separator before every action but the first, so the actions a and b are logged as "a;
  // b", and no actions as an empty text.
  for (const auto& action : report.actions) joined += (joined.empty() ? "" : "; ") + action;
  console_event(*state.log, "admin.reload", report.applied ? LogLevel::info : LogLevel::warn, caller.name,
                context.client_ip, "configuration", joined);
  return console_json_answer(report.applied ? 200 : 422, reload_result_json(report));
}

Response list_sites(ConsoleState& state) {
  // Without a node this answers 200 with a default AddedSites, not an error.
  AddedSites sites = state.node ? added_site_names(*state.node) : AddedSites{};
  return console_json_answer(200, Json{{"added", sites.added},
                                       {"shared_address", sites.shared_address ? Json(*sites.shared_address)
                                                                               : Json(nullptr)},
                                       {"shared_https", sites.shared_https}});
}

Response add_site(ConsoleState& state, const Request& request, const RequestContext& context,
                  const ConsoleCaller& caller) {
  const Json body = body_object(request.body);
  const std::string name = text_member(body, "name");
  const std::string domain = text_member(body, "domain");
  const auto listen_it = body.find("listen");
  // A listen member that is absent or not a string is passed on as no value, which create_site can
  // tell apart from an empty text.
  const std::optional<std::string> listen =
      listen_it != body.end() && listen_it->is_string() ? std::optional(listen_it->get<std::string>()) : std::nullopt;
  // Stands in for an empty name in the event, so that a failed attempt without a name still has a
  // visible target.
  const std::string target = name.empty() ? "?" : name;
  // The missing node is turned into a failed Result, so it is logged and answered with 409 just
  // like a refusal by create_site.
  auto made = state.node ? create_site(*state.node, name, domain,
                                       listen ? std::optional<std::string_view>(*listen) : std::nullopt)
                         : Result<std::string>(fail("the node isn't running"));
  if (!made) {
    const std::string full = made.error().one_line();
    console_event(*state.log, "admin.site.add", LogLevel::warn, caller.name, context.client_ip, target,
                  "failed: " + full);
    return console_error_answer(409, full);
  }
  console_event(*state.log, "admin.site.add", LogLevel::info, caller.name, context.client_ip, target, "added");
  return message_answer(std::move(*made));
}

Response remove_added_site(ConsoleState& state, std::string_view name, const RequestContext& context,
                           const ConsoleCaller& caller) {
  if (!state.node) return node_missing();
  auto removed = remove_site(*state.node, name);
  if (!removed) return console_error_answer(409, removed.error().one_line());
  console_event(*state.log, "admin.site.remove", LogLevel::info, caller.name, context.client_ip, name,
                "removed from the node");
  return message_answer(std::move(*removed));
}

Response host_action(ConsoleState& state, std::string_view name, std::string_view action,
                     const RequestContext& context, const ConsoleCaller& caller) {
  // Checked before the event name is built, so the text from the path can only form one of five
  // known event names. The choice of action further down relies on this list too.
  const bool known = action == "enter" || action == "start" || action == "renew" || action == "stop" ||
                     action == "restart";
  if (!known) return console_error_answer(404, "unknown action");
  const std::string event = "admin.host." + std::string(action);
  // Logs the failure and answers 409 with the same text, so what the caller reads can be found
  // again in the log.
  const auto failed = [&](const Error& error) {
    const std::string full = error.one_line();
    console_event(*state.log, event, LogLevel::warn, caller.name, context.client_ip, name, "failed: " + full);
    return console_error_answer(409, full);
  };
  // Comes after the lambda so that a call without a node is logged as well. The reference taken
  // below needs this check.
  if (!state.node) return failed(Error("the node isn't running"));
  Node& node = *state.node;
  if (action == "enter") {
    // Handled apart from the other actions because its result is a link, not plain success. The
    // link is issued under the caller's name, and the event records only that one was issued, not
    // the link itself.
    auto link = site_entry_link(node, name, caller.name);
    if (!link) return failed(link.error());
    console_event(*state.log, event, LogLevel::info, caller.name, context.client_ip, name, "way in issued");
    return console_json_answer(200, Json{{"ok", true}, {"url", std::move(*link)}});
  }
  // The last branch takes whatever is left, which is restart only because of the list checked at
  // the top. A new action must be added in both places, or it would restart the host.
  Result<void> done = action == "start"   ? start_host_by_name(node, name)
                      : action == "stop"  ? stop_host(node, name)
                      : action == "renew" ? renew_certificate_now(node, name)
                                          : restart_host_now(node, name);
  if (!done) return failed(done.error());
  // Renewal is reported as started, not done; the other actions report done. Stopping a site
  // called shop answers "shop: stop done".
  const std::string outcome = action == "renew" ? "renewal started" : "done";
  console_event(*state.log, event, LogLevel::info, caller.name, context.client_ip, name, outcome);
  return message_answer(std::string(name) + ": " + std::string(action) + " " + outcome);
}

// The prefix chooses the family of files: console_api passes node- for the log and audit- for the
// audit trail. The count comes from the query, already limited by lines_query.
Response log_tail(ConsoleState& state, const Request& request, std::string_view prefix) {
  return console_json_answer(200, Json{{"entries", read_log_tail(state.log_folder, prefix, lines_query(request.query))}});
}

Response list_accounts(ConsoleState& state) {
  Json accounts = Json::array();
  // The loop keeps the returned list alive until it ends, so the strings can be moved out of the
  // rows instead of copied.
  for (auto& [name, created] : list_console_accounts(state.store.store))
    accounts.push_back(Json{{"created", std::move(created)}, {"name", std::move(name)}});
  return console_json_answer(200, Json{{"accounts", std::move(accounts)}});
}

// A node administrator deleted or given a new password is signed out of every site's
// administration too, and its pending entry codes are dropped.
void end_site_admin_sign_ins(ConsoleState& state, std::string_view name) {
  // Both the sessions and the entry codes are held by the node, so without one there is nothing to
  // end here.
  if (state.node != nullptr)
    end_node_admin_sign_ins(state.node->admin_sessions.get(), state.node->entry_codes.get(), name);
}

Response set_account(ConsoleState& state, const Request& request, const RequestContext& context,
                     const ConsoleCaller& caller) {
  const Json body = body_object(request.body);
  const std::string name = text_member(body, "name");
  const std::string password = text_member(body, "password");
  // Has to be found out before the write, since afterwards the name has a row in both cases. It
  // only chooses between the wordings "password changed" and "account created".
  bool existed = false;
  for (const auto& row : list_console_accounts(state.store.store)) existed = existed || row.first == name;
  // The store is written before any session is ended. A refused name or password returns 400 and
  // leaves the existing sign-ins as they were.
  auto set = set_console_account(state.store, name, password);
  if (!set) return console_error_answer(400, set.error().one_line());
  // Administrators who change their own password pass on the token of the session in use and the
  // new password's stamp. Any other change goes by the name alone, and so does a call by a
  // program, whose token is empty.
  if (name == caller.name && !caller.token.empty()) state.end_account_sessions(name, caller.token, std::move(*set));
  else state.end_account_sessions(name);
  end_site_admin_sign_ins(state, name);
  const std::string result = existed ? "password changed" : "account created";
  console_event(*state.log, "admin.account", LogLevel::info, caller.name, context.client_ip, name, result);
  return message_answer(name + ": " + result);
}

Response delete_account(ConsoleState& state, std::string_view name, const RequestContext& context,
                        const ConsoleCaller& caller) {
  // The row goes first, so a refused deletion, such as that of the last administrator, returns
  // before any sign-in is touched.
  if (auto deleted = delete_console_account(state.store, name); !deleted)
    return console_error_answer(409, deleted.error().one_line());
  state.end_account_sessions(name);
  end_site_admin_sign_ins(state, name);
  console_event(*state.log, "admin.account", LogLevel::info, caller.name, context.client_ip, name,
                "account deleted");
  return message_answer(std::string(name) + ": account deleted");
}

constexpr std::string_view kNoStore = "the node's own store is unavailable";

Response list_tokens(ConsoleState& state) {
  const auto rows = list_api_tokens(state.store.store);
  // A failed read is kept apart from an empty list: the first is a 503, the second a 200 with no
  // tokens.
  if (!rows) return console_error_answer(503, kNoStore);
  Json tokens = Json::array();
  for (const auto& row : *rows) tokens.push_back(api_token_json(row));
  return console_json_answer(200, Json{{"tokens", std::move(tokens)}});
}

Response add_token(ConsoleState& state, const Request& request, const RequestContext& context,
                   const ConsoleCaller& caller) {
  const std::string raw = text_member(body_object(request.body), "name");
  // The rule is applied to the text as sent; the trimmed form made below is what gets stored,
  // logged and answered.
  if (!is_api_token_name(raw))
    return console_error_answer(400, "give the token a name of up to 60 characters: what it is for");
  const std::string name(trim_unicode_space(raw));
  // Only the hash goes into the row. The token itself exists in this object and in the answer
  // below, so it can't be shown again later.
  const NewApiToken made = new_api_token();
  const std::string created = format_utc_time(std::chrono::system_clock::now()).timestamp;
  const auto id = add_api_token_row(state.store.store, name, made.token_hash, created, caller.name);
  if (!id) return console_error_answer(500, id.error().one_line());
  console_event(*state.log, "admin.token.add", LogLevel::info, caller.name, context.client_ip, name, "token made");
  return console_json_answer(200, Json{{"id", *id},
                                       {"message", "This is the only time the token is shown."},
                                       {"name", name},
                                       {"ok", true},
                                       {"token", made.token}});
}

// An optional sign, then decimal digits that fit a signed 64-bit number.
std::optional<std::int64_t> path_id(std::string_view piece) {
  // The sign is taken off by hand because from_chars doesn't accept a plus. The digits are then
  // read as an unsigned magnitude, which has room for the one value that fits only when negative.
  const bool negative = piece.starts_with('-');
  if (negative || piece.starts_with('+')) piece.remove_prefix(1);
  // A sign alone leaves nothing and is refused, and so is a second sign, as in "+-5".
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The signed range reaches one further below zero than above. 9223372036854775808 passes with a
  // minus and is refused without one.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // The lowest value is returned directly, since its magnitude has no positive signed counterpart
  // that could be negated. "-0" gives 0.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

Response revoke_token(ConsoleState& state, std::string_view piece, const RequestContext& context,
                      const ConsoleCaller& caller) {
  const auto id = path_id(piece);
  // A piece that isn't a number gets the same 404 as an id without a row.
  if (!id) return console_error_answer(404, "no such token");
  // The result has two layers: a failed one is a store error and gives 500, while a false inside a
  // successful one means that no such row existed.
  const auto deleted = delete_api_token(state.store.store, *id);
  if (!deleted) return console_error_answer(500, deleted.error().one_line());
  if (!*deleted) return console_error_answer(404, "no such token");
  console_event(*state.log, "admin.token.revoke", LogLevel::info, caller.name, context.client_ip,
                std::to_string(*id), "token taken away");
  return console_json_answer(200, Json{{"message", "The token no longer works."}, {"ok", true}});
}

Response logout(ConsoleState& state, const RequestContext& context, const ConsoleCaller& caller) {
  // The token isn't empty here, because console_api turns programs away from logout before the
  // table is reached. The session is ended on this side as well as the cookie cleared, so a kept
  // copy of the cookie doesn't continue it.
  state.end_session(caller.token);
  console_event(*state.log, "admin.logout", LogLevel::info, caller.name, context.client_ip, "console", "logged out");
  return add_header_owned(console_json_answer(200, Json{{"ok", true}}), "Set-Cookie",
                          cleared_session_cookie(state.plain));
}

}  // namespace

// "/api/hosts/shop/start" gives hosts, shop and start, and "/api/api/sites" gives just sites. The
// result has at least one piece, possibly empty, which is why console_api may read the first
// without a check. The pieces are views into the path, so that text must outlive them.
std::vector<std::string_view> api_pieces(std::string_view path) {
  if (path.starts_with("/api/")) path.remove_prefix(5);
  while (path.starts_with("api/")) path.remove_prefix(4);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = path.find('/');
    // Without a further slash the position is npos, and substr then takes the whole rest as the
    // last piece.
    pieces.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return pieces;
}

std::uint64_t lines_query(const std::optional<std::string>& query) {
  constexpr std::uint64_t kDefault = 200, kMost = 2000;
  if (!query) return kDefault;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    // The first piece of this name decides, even when it is unusable: "lines=x&lines=5" gives 200,
    // not 5.
    if (piece.starts_with("lines=")) {
      std::string_view value = piece.substr(6);
      if (value.starts_with('+')) value.remove_prefix(1);
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return kDefault;
      std::uint64_t count = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
      // Digits too many for 64 bits give the default, not the upper limit.
      if (ec != std::errc() || end != value.data() + value.size()) return kDefault;
      // Brings the number into 1 to 2000, so 0 becomes 1 and 5000 becomes 2000.
      return count == 0 ? 1 : std::min(count, kMost);
    }
    if (amp == std::string_view::npos) return kDefault;
    rest.remove_prefix(amp + 1);
  }
}

// Picks the matching file with the latest write time, reads its tail in one piece, splits it into
// lines and parses the last of them. The records keep the order of the file.
Json read_log_tail(const std::filesystem::path& folder, std::string_view prefix, std::uint64_t count) {
  namespace fs = std::filesystem;
  Json entries = Json::array();
  std::error_code ec;
  std::vector<fs::path> names;
  // The error code is tested before each step, so a folder that can't be opened or listed ends the
  // loop without an exception and leads to the empty answer below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".jsonl")) names.push_back(it->path());
  }
  if (ec) return entries;
  // The listing's order is the file system's own: sorted by name, "the one listed later" is stable.
  std::sort(names.begin(), names.end());
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  for (const auto& path : names) {
    std::error_code time_ec;
    const auto time = fs::last_write_time(path, time_ec);
    // A file that vanished or can't be examined since the listing is passed over; the others still
    // count.
    if (time_ec) continue;
    // On equal times the later name replaces the earlier: of node-1.jsonl and node-2.jsonl with
    // the same time, the second is read.
    if (!newest || time >= newest_time) {
      newest = path;
      newest_time = time;
    }
  }
  if (!newest) return entries;
  std::ifstream in(*newest, std::ios::binary);
  if (!in) return entries;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return entries;
  // Of a file of 3,000,000 bytes the read starts at 1,951,424 and takes the last 1,048,576. A file
  // of exactly the limit is read whole and doesn't count as cut.
  const bool cut = static_cast<std::uint64_t>(length) > kTailBytes;
  in.seekg(cut ? length - static_cast<std::streamoff>(kTailBytes) : 0, std::ios::beg);
  if (!in) return entries;
  std::string bytes(cut ? kTailBytes : static_cast<std::size_t>(length), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was really read, in case the file became shorter after its length was taken.
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  std::vector<std::string_view> lines;
  std::string_view rest = bytes;
  // A final newline leaves an empty rest and ends the loop, so it doesn't add an empty last line.
  // A last line without a newline is still taken.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A cut read can begin in the middle of a line, and a fragment of a record is of no use. The
  // first line goes even if the cut happened to fall on a line's start.
  if (cut && !lines.empty()) lines.erase(lines.begin());
  // The sizes are compared before subtracting, because the unsigned difference would wrap around.
  // With 500 lines and a count of 200, reading starts at index 300.
  const std::size_t first = lines.size() > count ? lines.size() - static_cast<std::size_t>(count) : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Parses without exceptions. A blank or half-written line is skipped, yet it has used up one
    // of the counted lines, so fewer records than asked for may come back.
    Json record = Json::parse(lines[i], nullptr, false);
    if (!record.is_discarded()) entries.push_back(std::move(record));
  }
  return entries;
}

Response console_execute(ConsoleState& state, std::string_view function, const Json& data, const Request& request,
                         const RequestContext& context) {
  const auto session = request_session(state, request);
  // A session that carries a store error stops the call with 500, whoami included. Login and setup
  // go on, as they don't use this session.
  if (session && !session->store_error.empty() && function != "login" && function != "setup")
    return console_error_answer(500, session->store_error);
  // Login, setup and whoami are answered before the checks below because they must work for
  // someone who isn't signed in yet and has no CSRF secret to send.
  if (function == "login") return console_login(state, internal_request(request, "POST", "login", data).body, context);
  if (function == "setup") return console_setup(state, internal_request(request, "POST", "setup", data), context);
  if (function == "whoami") return console_whoami(state, session);
  if (!origin_allowed(request, state.plain)) return console_error_answer(403, "refused: cross-origin request");
  if (!session) return console_error_answer(401, "your sign-in has ended; sign in again");
  // Data that isn't an object gets a placeholder iterator. It is never compared, because the test
  // below stops at its first condition in that case.
  const auto csrf = data.is_object() ? data.find("csrf") : Json::const_iterator{};
  if (!data.is_object() || csrf == data.end() || !csrf->is_string() ||
      !same_secret(csrf->get_ref<const std::string&>(), session->csrf)) {
    console_event(*state.log, "admin.refused", LogLevel::warn, session->name, context.client_ip, function,
                  "missing or wrong CSRF token");
    return console_error_answer(403, "refused: missing or wrong CSRF token");
  }
  const ConsoleCaller caller{session->token, session->name, session->csrf};
  // The way from a page function into the table. It passes on the caller built from the checked
  // session, so a handler sees the same caller as on the /api/ road.
  const auto call = [&](std::string method, std::string path, const Json& body = nullptr,
                        std::optional<std::string> query = std::nullopt) {
    return internal_call(state, request, context, caller, std::move(method), std::move(path), body,
                         std::move(query));
  };
  if (function == "menu") {
    // Each panel name is built from the key: sites gives node_sites_pnl. The result must be a key
    // in the router's panel table, or the page would ask for a resource that isn't there.
    Json items = Json::array();
    for (const auto& [key, title] : {std::pair{"sites", "Overview"}, std::pair{"log", "Log"},
                                     std::pair{"audit", "Audit"}, std::pair{"accounts", "Accounts"}})
      items.push_back(Json{{"key", key}, {"panel", "node_" + std::string(key) + "_pnl"}, {"title", title}});
    return console_json_answer(200, Json{{"menu", std::move(items)}});
  }
  if (function == "logout") return call("POST", "logout");
  if (function == "status") return call("GET", "status");
  if (function == "reload") return call("POST", "reload");
  // The number travels as a query because a GET has no body here. A missing number becomes
  // lines=500, and 5000 is sent as it is, then lowered to 2000 by lines_query.
  if (function == "log" || function == "audit")
    return call("GET", function == "log" ? "logs" : "audit", nullptr, "lines=" + std::to_string(page_lines(data)));
  if (function == "sites.list") return call("GET", "sites");
  if (function == "sites.add") return call("POST", "sites", data);
  if (function == "accounts.list") return call("GET", "accounts");
  if (function == "accounts.set") return call("POST", "accounts", data);
  if (function == "tokens.list") return call("GET", "tokens");
  if (function == "tokens.add") return call("POST", "tokens", data);
  const bool site_action = function == "site.start" || function == "site.stop" || function == "site.restart" ||
                           function == "site.renew" || function == "site.enter";
  if (function == "sites.remove" || function == "accounts.delete" || site_action) {
    const auto name = page_name(data);
    if (!name) return console_error_answer(400, "give its name");
    // Cutting the five characters of "site." leaves the action: site.start for shop becomes
    // hosts/shop/start.
    if (site_action) return call("POST", "hosts/" + *name + "/" + std::string(function.substr(5)), data);
    if (function == "sites.remove") return call("POST", "sites/" + *name + "/remove", data);
    return call("POST", "accounts/" + *name + "/delete", data);
  }
  if (function == "tokens.revoke") {
    const auto id = page_id(data);
    if (!id) return console_error_answer(400, "which token?");
    return call("POST", "tokens/" + std::to_string(*id) + "/revoke", data);
  }
  return console_error_answer(404, "no function '" + std::string(function) + "'");
}

Response console_api(ConsoleState& state, const Request& request, const RequestContext& context,
                     const ConsoleCaller& caller) {
  const auto pieces = api_pieces(request.path);
  // A HEAD request matches neither flag, so it ends at the 404 below.
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  // A program never reaches the calls of a signed-in person, whatever road it came by.
  if (caller.program() && (pieces[0] == "logout" || pieces[0] == "session" || pieces[0] == "tokens" ||
                           (pieces.size() == 3 && pieces[0] == "hosts" && pieces[2] == "enter")))
    return console_error_answer(404, kPersonOnly);
  if (pieces.size() == 1) {
    const std::string_view call = pieces[0];
    if (get && call == "session") return console_json_answer(200, Json{{"csrf", caller.csrf}, {"name", caller.name}});
    if (get && call == "status") return node_status(state);
    if (get && call == "logs") return log_tail(state, request, "node-");
    if (get && call == "audit") return log_tail(state, request, "audit-");
    if (get && call == "sites") return list_sites(state);
    if (get && call == "accounts") return list_accounts(state);
    if (get && call == "tokens") return list_tokens(state);
    if (post && call == "accounts") return set_account(state, request, context, caller);
    if (post && call == "tokens") return add_token(state, request, context, caller);
    if (post && call == "logout") return logout(state, context, caller);
    if (post && call == "reload") return reload(state, context, caller);
    if (post && call == "sites") return add_site(state, request, context, caller);
  }
  // The middle piece is the name or id and the last one the action. For hosts any action is let
  // through, and host_action answers 404 to an unknown one.
  if (pieces.size() == 3 && post) {
    if (pieces[0] == "sites" && pieces[2] == "remove") return remove_added_site(state, pieces[1], context, caller);
    if (pieces[0] == "hosts") return host_action(state, pieces[1], pieces[2], context, caller);
    if (pieces[0] == "accounts" && pieces[2] == "delete") return delete_account(state, pieces[1], context, caller);
    if (pieces[0] == "tokens" && pieces[2] == "revoke") return revoke_token(state, pieces[1], context, caller);
  }
  return console_error_answer(404, "no such API call");
}

// Without a node or its list the answer is "stopped", distinct from the "degraded" of a node that
// runs with trouble. Both use 503, so a monitor that looks only at the status code notices either.
Response console_health(Node* node) {
  const auto status = node ? host_status_list(*node) : std::nullopt;
  if (!status) return console_json_answer(503, Json{{"status", "stopped"}});
  std::uint64_t running = 0, stopped = 0, failed = 0;
  bool running_with_error = false;  // an address it couldn't bind, or a program that keeps failing
  // If the list is missing or has another shape, the counts stay at zero and nothing fails.
  if (const auto hosts = status->find("hosts"); hosts != status->end() && hosts->is_array()) {
    for (const auto& host : *hosts) {
      const auto state = host.value("state", std::string());
      if (state == "running") {
        ++running;
        if (const auto error = host.find("error"); error != host.end() && !error->is_null()) running_with_error = true;
      } else if (state == "stopped") {
        ++stopped;
      } else if (state == "failed") {
        ++failed;
      }
    }
  }
  const auto rejected_list = status->find("rejected");
  const std::uint64_t rejected =
      rejected_list != status->end() && rejected_list->is_array() ? rejected_list->size() : 0;
  // Connections turned away for want of descriptors in the last minute.
  const bool short_of_descriptors = descriptors_short_lately();
  // Stopped hosts are counted but don't spoil the result: three running and one stopped is "ok",
  // while a single failed one makes it "degraded".
  const bool ok = failed == 0 && rejected == 0 && !running_with_error && !short_of_descriptors;
  Json answer = {{"hosts", {{"failed", failed}, {"rejected", rejected}, {"running", running}, {"stopped", stopped}}},
                 {"node", status->value("node_name", std::string())},
                 {"node_id", status->value("node_id", std::string())},
                 {"status", ok ? "ok" : "degraded"},
                 {"uptime_seconds", status->value("uptime_seconds", std::uint64_t{0})}};
  // Present only during a shortage, so its mere presence tells the reader that descriptors are the
  // reason.
  if (short_of_descriptors) answer["accept_failures"] = descriptor_shortage_count();
  return console_json_answer(ok ? 200 : 503, answer);
}

}  // namespace qv
