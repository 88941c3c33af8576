/*
 * Runs one call of a method on an object type and builds its JSON answer. run_object_method starts
 * from the type's default state, lays the caller's `proxy` values over it, passes state, arguments
 * and identity to run_statements in a MethodRun, and turns the state left there into the answer.
 * The checks of method name, roles, body kind, arguments and passwords come first, so a refused
 * call runs no statement. When the run itself fails, map_statement_error picks the kind of error
 * from its code and the run's message.
 */
#include "qvserver/src/data/orb/object_method.hpp"

#include <algorithm>
#include <map>

#include "qvserver/src/data/call_data.hpp"
#include "qvserver/src/data/statement_runner.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {
namespace {

using StateMap = std::map<std::string, Json, std::less<>>;

StateMap default_state(const ObjectTypeDef& type) {
  StateMap state;
  for (const StateField& field : type.state) {
    // The `false` turns exceptions off, so text that doesn't parse gives a discarded value, stored
    // as null on the next line.
    Json value = Json::parse(field.default_json, nullptr, false);
    state[field.name] = value.is_discarded() ? Json(nullptr) : std::move(value);
  }
  return state;
}

Json state_json(const StateMap& state) {
  Json out = Json::object();
  for (const auto& [name, value] : state) out[name] = value;
  return out;
}

// False when either list is empty, so a caller for whom an empty `wanted` means no restriction
// must test that first, as run_object_method does.
bool holds_any(const std::vector<std::string>& held, const std::vector<std::string>& wanted) {
  return std::any_of(held.begin(), held.end(),
                     [&](const std::string& r) { return std::find(wanted.begin(), wanted.end(), r) != wanted.end(); });
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Code points of UTF-8 text: every byte that doesn't continue a sequence.
std::size_t code_points(std::string_view text) {
  // For the bytes C3 A9, one accented letter, C3 & C0 is C0 and counts while A9 & C0 is 80 and
  // doesn't, so the result is 1, not 2.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// Methods without a hashed argument pass at once, even while acting as someone else. For the
// others, an argument that isn't a string is refused like one that is too short.
DataResult<void> check_passwords(const MethodStatements& statements, const Json& args, bool acting_as_other) {
  const bool any = std::any_of(statements.begin(), statements.end(), [](const StatementDef& s) { return !s.hash.empty(); });
  if (!any) return {};
  if (acting_as_other)
    return data_error(DataErrorKind::Forbidden, "a password can't be set while acting as someone else");
  for (const StatementDef& statement : statements) {
    for (const std::string& name : statement.hash) {
      const Json& value = data_member(args, name);
      if (!value.is_string() || code_points(value.get_ref<const std::string&>()) < kMinPasswordLength) {
        return data_error(DataErrorKind::BadRequest,
                          name + ": a password needs at least " + std::to_string(kMinPasswordLength) + " characters");
      }
    }
  }
  return {};
}

}  // namespace

DataResult<Json> run_object_method(const ObjectTypeDef& type, PgConnection& connection, const Json& data,
                                   const ObjectCaller& caller, std::string_view host) {
  const Json& method_value = data_member(data, "method");
  const std::string name = method_value.is_string() ? method_value.get<std::string>() : "";
  StateMap state = default_state(type);
  // Answered before the lookup and the role check, without using the connection, so a type's own
  // method called discovery can't be reached. `methods` and `success` are written after the state
  // and replace state fields of those names.
  if (name == "discovery") {
    Json answer = state_json(state);
    Json methods = Json::array();
    for (const MethodDef& method : type.methods) methods.push_back({{"name", method.name}});
    answer["methods"] = std::move(methods);
    answer["success"] = true;
    return answer;
  }
  auto method = std::find_if(type.methods.begin(), type.methods.end(), [&](const MethodDef& m) { return m.name == name; });
  if (method == type.methods.end())
    return data_error(DataErrorKind::BadRequest, type.name + " has no method " + quote_text(name));
  // An empty role list opens the method to every caller; without the first test holds_any would
  // refuse them all.
  if (!method->roles.empty() && !holds_any(caller.roles, method->roles)) {
    return data_error(DataErrorKind::Forbidden,
                      type.name + "." + method->name + " needs the role " + joined(method->roles, " or "));
  }
  // Comes after the role check, so a caller without the role gets Forbidden, not NotImplemented.
  // The std::get below throws for a body that isn't MethodStatements, so another kind of body
  // needs its own branch here.
  if (const auto* adapter = std::get_if<AdapterMethod>(&method->body)) {
    return data_error(DataErrorKind::NotImplemented, type.name + "." + method->name + " runs in the " +
                                                         adapter->adapter + " adapter, which isn't available yet");
  }
  const auto& statements = std::get<MethodStatements>(method->body);
  if (const Json& proxy = data_member(data, "proxy"); proxy.is_object()) {
    for (const auto& [key, value] : proxy.items()) {
      // Only names the type declares are taken over: `proxy` can change values but not add fields,
      // and fields it leaves out keep their defaults.
      if (auto field = state.find(key); field != state.end()) field->second = value;
    }
  }
  const Json& args_value = data_member(data, "args");
  // Null is let through and becomes an empty object below; a list, string or number is refused.
  if (!args_value.is_null() && !args_value.is_object())
    return data_error(DataErrorKind::BadRequest, "args is an object of named values");
  const Json args = args_value.is_object() ? args_value : Json::object();
  if (auto checked = check_passwords(statements, args, caller.acting_as_other); !checked)
    return std::unexpected(std::move(checked.error()));

  MethodRun run;
  run.statements = statements;
  run.tenant = caller.tenant;
  run.user = caller.user;
  run.host = std::string(host);
  run.args = args;
  // `state` is moved from here, so the code below must read run.state.
  run.state = std::move(state);
  run.object_name = type.name;
  run.method_name = method->name;
  if (auto done = run_statements(connection, run); !done) return std::unexpected(map_statement_error(done.error(), run.message));

  std::optional<Json> returned;
  if (method->return_field) {
    auto field = run.state.find(*method->return_field);
    // A method with a return_field gives `rtn` even when the state has no such field, then as
    // null; without a return_field the answer gets no `rtn` from here.
    returned = field == run.state.end() ? Json(nullptr) : field->second;
  }
  Json answer = state_json(run.state);
  // A `message` in the state is kept, while `success`, and `rtn` when there is one, replace state
  // fields of the same name.
  if (!answer.contains("message")) answer["message"] = "";
  answer["success"] = true;
  if (returned) answer["rtn"] = std::move(*returned);
  return answer;
}

DataError map_statement_error(PgError error, const std::optional<std::string>& message) {
  // With the message "Title is taken", qv-expect becomes a Conflict carrying that text. Without a
  // message, or with a code not listed here, the PgError itself is passed on as a DatabaseFailure
  // with no text of its own.
  const bool has_text = message && !message->empty();
  if (has_text) {
    if (error.code == "qv-arg") return {DataErrorKind::BadRequest, *message, {}};
    if (error.code == "qv-expect") return {DataErrorKind::Conflict, *message, {}};
    if (error.code == "qv-rows") return {DataErrorKind::SchemaMismatch, *message, {}};
  }
  return {DataErrorKind::DatabaseFailure, {}, std::move(error)};
}

}  // namespace qv
