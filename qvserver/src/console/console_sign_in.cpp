/*
 * Answers the requests that come before a session exists. Login and setup follow the same path:
 * reserve a try for the client's address, read the JSON body leniently, check the secret, settle
 * the reservation, and on success create a session whose cookie goes out with the answer. Setup
 * also holds the setup lock, so the code can create one administrator only. The remaining answers
 * tell the page whether setup is needed and who is signed in.
 */
#include "qvserver/src/console/console_sign_in.hpp"

#include <unistd.h>

#include "qvserver/src/lib/failure_table.hpp"
#include "qvserver/src/lib/secret_random.hpp"
#include "qvserver/src/node/node_status.hpp"

namespace qv {

namespace {

// The body as a JSON object; anything else counts as an empty object.

// The session keeps the stamp of the password the sign-in checked, so making it reads nothing:
// a store that can't be read never leaves a session that ends at its first use.
Response signed_in_answer(ConsoleState& state, const std::string& name, std::string stamp) {
  // The token leaves only in the cookie, which is HttpOnly and so hidden from page scripts. The
  // csrf value goes in the body because the page has to read it.
  const NewSession session = state.create_session(name, std::move(stamp));
  Response answer = console_json_answer(200, Json{{"csrf", session.csrf}, {"name", name}});
  return add_header_owned(std::move(answer), "Set-Cookie", session_cookie(session.token, state.plain));
}

}  // namespace

Json body_object(std::string_view body) {
  // With exceptions turned off, a body that doesn't parse comes back as a discarded value. Valid
  // JSON of another kind, such as [1,2], is turned away by the object test.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// A member of the wrong type counts as missing: {"name": 5} gives the empty text, so callers need
// no type checks of their own.
std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Response too_many(std::string_view what, std::uint64_t seconds) {
  std::string text = "too many " + std::string(what) + " from this address; try again in " + wait_in_minutes(seconds);
  return set_header(console_error_answer(429, text), "Retry-After", std::to_string(seconds));
}

Response console_login(ConsoleState& state, std::string_view body, const RequestContext& context) {
  const auto& client = context.client_ip;
  // The try is reserved before the password is checked, so parallel requests from one address each
  // take their place up front instead of all passing before the first failure is counted.
  auto attempt = state.address_throttle.reserve(FailureKey::address(client));
  if (!attempt) return too_many("failed logins", attempt.error().seconds_left);
  const Json data = body_object(body);
  const std::string name = typed_account_name(text_member(data, "name"));
  const std::string password = text_member(data, "password");
  auto checked = check_console_password(state.store.store, name, password);
  // A store that can't be read says so; nothing is counted (the reservation is given back).
  if (!checked) return console_error_answer(500, checked.error().one_line());
  // The result has two layers: an error means the store couldn't be read, an empty value means a
  // wrong name or password, and a value is the stamp of the password just checked, which the
  // session keeps.
  if (*checked) {
    attempt->succeeded();
    Response answer = signed_in_answer(state, name, std::move(**checked));
    console_event(*state.log, "admin.login", LogLevel::info, name, client, "console", "logged in");
    return answer;
  }
  attempt->failed();
  // Text that can't be an account name is logged as "?", which keeps arbitrary input out of the
  // log. The answer is the same for an unknown name and a wrong password, so it doesn't tell which
  // was wrong.
  console_event(*state.log, "admin.login_failed", LogLevel::warn, is_console_account_name(name) ? name : "?", client,
                "console", "wrong name or password");
  return console_error_answer(401, "wrong name or password");
}

Response console_setup(ConsoleState& state, const Request& request, const RequestContext& context) {
  const auto& client = context.client_ip;
  auto attempt = state.address_throttle.reserve(FailureKey::address(client));
  if (!attempt) return too_many("tries", attempt.error().seconds_left);
  if (!origin_allowed(request, state.plain)) return console_error_answer(403, "refused: cross-origin request");
  // Held to the end, so of two setups with the right code the second waits and then finds the code
  // gone. Creating the session takes the table's lock inside this one. Don't call setup_needed()
  // from here: it locks the same mutex, which isn't recursive.
  std::lock_guard lock(state.setup_mu);
  constexpr std::string_view kAlreadySetUp = "this server already has an administrator; sign in";
  if (!state.setup_code) return console_error_answer(409, kAlreadySetUp);
  const Json data = body_object(request.body);
  const std::string name = typed_account_name(text_member(data, "name"));
  const std::string password = text_member(data, "password");
  if (!same_secret(normalize_setup_code(text_member(data, "code")), normalize_setup_code(*state.setup_code))) {
    attempt->failed();
    console_event(*state.log, "admin.setup_failed", LogLevel::warn, "?", client, "console", "wrong setup code");
    return console_error_answer(403, "that isn't the setup code this server showed when it started");
  }
  attempt->give_back();  // a good code counts nothing
  if (!is_console_account_name(name))
    return console_error_answer(
        400, "the name is a short name or an email address: lower-case letters, digits and . _ - @ +");
  // An administrator may have been added to the store since the code was made. The code then ends
  // here without creating a second account.
  if (auto admins = list_node_admins(state.store.store); admins && !admins->empty()) {
    state.setup_code.reset();
    return console_error_answer(409, kAlreadySetUp);
  }
  auto made = set_console_account(state.store, name, password);
  if (!made) return console_error_answer(400, made.error().one_line());
  // The code is dropped only once the account is stored, so a refused name or password can be
  // corrected and sent again with the same code.
  state.setup_code.reset();
  (void)::unlink(state.setup_code_file.c_str());
  Response answer = signed_in_answer(state, name, std::move(*made));
  console_event(*state.log, "admin.setup", LogLevel::info, name, client, "console", "first administrator created");
  return answer;
}

Response console_setup_question(ConsoleState& state) {
  return console_json_answer(200, Json{{"needed", state.setup_needed()}});
}

std::string console_node_name(ConsoleState& state) {
  if (state.node == nullptr) return {};
  const auto status = host_status_list(*state.node);
  if (!status) return {};
  const auto it = status->find("node_name");
  return it != status->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both branches set the same keys, with null for what a visitor lacks. A signed-in caller gets
// false for setup without the lock or the store being used.
Response console_whoami(ConsoleState& state, const std::optional<FoundSession>& session) {
  Json answer = Json::object();
  answer["node"] = console_node_name(state);
  if (session) {
    answer["admin"] = Json{{"name", session->name}};
    answer["csrf"] = session->csrf;
    answer["setup_needed"] = false;
  } else {
    answer["admin"] = nullptr;
    answer["csrf"] = nullptr;
    answer["setup_needed"] = state.setup_needed();
  }
  return console_json_answer(200, answer);
}

}  // namespace qv
