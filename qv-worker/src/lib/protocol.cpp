/*
 * Builds the worker protocol's frames as Json values and reads them back, giving a missing or
 * mistyped member a fallback value. A call goes from call_message to parse_call; its answer goes
 * from result_message or error_message to answer_id and read_answer. The id ties the two together,
 * carried through as Json. Contract numbers, ids and deadlines are all read through as_unsigned,
 * so they share one idea of a valid number.
 */
#include "qv-worker/src/lib/protocol.hpp"

#include <algorithm>
#include <utility>

namespace qv::worker {
namespace {

// Null means absent or not an object; a member that is present as JSON null gives a real pointer.
// The pointer aims into `object`, so it lasts only while that value stays in place.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The name stays in the object with a null value after the move, so taking the same member twice
// gives null the second time. The nullptr returns become JSON null.
Json take_member(Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end()) return nullptr;
  return std::move(*it);
}

// A value of another kind is left where it is and reads as empty. parse_call has already checked
// that the frame is an object.
std::string text_member(Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

// The unsigned kind is tested first because is_number_integer is true for it too:
// 18446744073709551615 read as signed would come out as -1 and be refused. The signed branch
// serves values built in code, since Json(1) from an int is of the signed kind.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

MessageType message_type(const Json& message) {
  const Json* type = member(message, "type");
  if (type == nullptr || !type->is_string()) return MessageType::other;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "hello") return MessageType::hello;
  if (t == "manifest") return MessageType::manifest;
  if (t == "call") return MessageType::call;
  if (t == "result") return MessageType::result;
  if (t == "error") return MessageType::error;
  return MessageType::other;
}

Json hello_message() {
  return Json{{"contract", Json::array({protocol_contract})}, {"type", "hello"}};
}

// One match is enough: [2, 1] passes, while [] and a bare 1 don't. An element that is no unsigned
// integer gives nullopt, which never equals the contract number.
bool hello_speaks_our_contract(const Json& hello) {
  const Json* contract = member(hello, "contract");
  if (contract == nullptr || !contract->is_array()) return false;
  return std::any_of(contract->begin(), contract->end(),
                     [](const Json& v) { return as_unsigned(v) == protocol_contract; });
}

// An absent contract and an explicit null both print as null.
std::string contract_warning(const Json& hello) {
  const Json* contract = member(hello, "contract");
  return "qv-worker: the node speaks contract " + (contract == nullptr ? std::string("null") : json_dump(*contract)) +
         ", this worker speaks " + std::to_string(protocol_contract);
}

Json manifest_message(std::vector<std::string> functions) {
  // std::unique drops only neighbouring equals, so the sort must come first: b, a, b becomes a, b.
  std::sort(functions.begin(), functions.end());
  functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
  return Json{{"concurrency", 1},
              {"contract", protocol_contract},
              {"functions", std::move(functions)},
              {"type", "manifest"}};
}

bool manifest_contract_ok(const Json& manifest) {
  const Json* contract = member(manifest, "contract");
  return contract != nullptr && as_unsigned(*contract) == protocol_contract;
}

// Order and duplicates are kept as sent; elements that aren't text are skipped.
std::vector<std::string> manifest_functions(const Json& manifest) {
  std::vector<std::string> names;
  const Json* functions = member(manifest, "functions");
  if (functions == nullptr || !functions->is_array()) return names;
  for (const auto& f : *functions) {
    if (f.is_string()) names.push_back(f.get<std::string>());
  }
  return names;
}

// A deadline_ms of 0 is sent as 0, which parse_call reads as a deadline of zero milliseconds, not
// as none.
Json call_message(const CallRequest& call) {
  return Json{{"caller", nullptr},
              {"data", call.data},
              {"deadline_ms", call.deadline_ms},
              {"function", call.function},
              {"id", call.id},
              {"props", {{"host", call.props.host}, {"peer", call.props.peer}, {"secure", call.props.secure}}},
              {"request_id", call.request_id},
              {"type", "call"}};
}

// Empties the frame as it goes, so large data isn't copied. A frame that is no object gives the
// default call: empty names, null id, no deadline. The id is taken whatever its kind, so that the
// answer can echo it.
FunctionCall parse_call(Json&& frame) {
  FunctionCall call;
  if (!frame.is_object()) return call;
  call.function = text_member(frame, "function");
  call.request_id = text_member(frame, "request_id");
  call.data = take_member(frame, "data");
  call.caller = take_member(frame, "caller");
  call.props = take_member(frame, "props");
  call.id = take_member(frame, "id");
  if (const Json* deadline = member(frame, "deadline_ms")) {
    if (auto ms = as_unsigned(*deadline)) {
      // Far beyond any real time-out; clamped so the duration can't overflow.
      const std::uint64_t capped = std::min<std::uint64_t>(*ms, std::uint64_t{1} << 53);
      // Without the cap, 18446744073709551615 would turn into -1 in this cast; with it the
      // deadline is 9007199254740992 ms.
      call.deadline = std::chrono::milliseconds(static_cast<std::int64_t>(capped));
    }
  }
  return call;
}

Json result_message(Json id, Json data) {
  return Json{{"data", std::move(data)}, {"id", std::move(id)}, {"type", "result"}};
}

Json error_message(Json id, const FunctionError& error) {
  return Json{{"error", {{"code", error.code}, {"message", error.message}, {"retry", error.retry}}},
              {"id", std::move(id)},
              {"type", "error"}};
}

FunctionError no_function_error(std::string_view name) {
  return worker_error_with("no_function", "this worker has no function '" + std::string(name) + "'");
}

// 0 is a valid id, so test the optional and not the number in it. A text such as "7" gives none.
std::optional<std::uint64_t> answer_id(const Json& answer) {
  const Json* id = member(answer, "id");
  if (id == nullptr) return std::nullopt;
  return as_unsigned(*id);
}

// Any type but "result" takes the error path, a missing one included. Each default is replaced on
// its own: an error object holding only the code "locked" keeps the default message and a false
// retry.
FunctionResult read_answer(Json&& answer) {
  if (message_type(answer) == MessageType::result) return take_member(answer, "data");
  FunctionError error{"internal", "the function failed", false};
  const Json* object = member(answer, "error");
  if (object != nullptr && object->is_object()) {
    if (const Json* code = member(*object, "code"); code != nullptr && code->is_string()) {
      error.code = code->get<std::string>();
    }
    if (const Json* message = member(*object, "message"); message != nullptr && message->is_string()) {
      error.message = message->get<std::string>();
    }
    if (const Json* retry = member(*object, "retry"); retry != nullptr && retry->is_boolean()) {
      error.retry = retry->get<bool>();
    }
  }
  return std::unexpected(std::move(error));
}

// "internal", the default code in read_answer, isn't in the table and so falls through to 500.
std::uint16_t http_status_for_code(std::string_view code) {
  static constexpr std::pair<std::string_view, std::uint16_t> table[] = {
      {"locked", 423},      {"conflict", 409},       {"too_many", 429},
      {"forbidden", 403},   {"not_found", 404},      {"no_function", 404},
      {"unavailable", 503}, {"storage_offline", 503}, {"bad_argument", 400},
      {"unauthorized", 401},
  };
  for (const auto& [name, status] : table) {
    if (name == code) return status;
  }
  return 500;
}

}  // namespace qv::worker
