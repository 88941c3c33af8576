// The messages of the worker protocol and the rules both ends apply to them: hello and
// manifest, call, result and error, the contract check, and the HTTP status of an error code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv::worker {

// The one protocol version both ends speak.
inline constexpr std::uint64_t protocol_contract = 1;

// A JSON integer that is not negative (1.0 is a fraction to this rule, and "1" a text).
std::optional<std::uint64_t> as_unsigned(const Json& value);

enum class MessageType { hello, manifest, call, result, error, other };
// The message's "type"; other for a missing, non-text or unknown one.
MessageType message_type(const Json& message);

// Server to worker: {"contract":[1],"type":"hello"}.
Json hello_message();
// Whether a hello's "contract" is an array holding the unsigned integer 1.
bool hello_speaks_our_contract(const Json& hello);
// "qv-worker: the node speaks contract {}, this worker speaks {}" (no newline).
std::string contract_warning(const Json& hello);

// Worker to server: the function names are sorted and made unique here.
Json manifest_message(std::vector<std::string> functions);
// Whether a manifest's "contract" is the unsigned integer 1.
bool manifest_contract_ok(const Json& manifest);
// The text elements of a manifest's "functions" (none for a missing or non-array member).
std::vector<std::string> manifest_functions(const Json& manifest);

// What the server puts in a call's "props".
struct CallProps {
  std::string host;
  std::string peer;  // the client's IP address without a port
  bool secure = false;
};

// A call as the server sends it ("caller" is always null).
struct CallRequest {
  std::uint64_t id = 0;
  std::string request_id;
  std::string function;
  std::uint64_t deadline_ms = 0;
  CallProps props;
  Json data;
};
Json call_message(const CallRequest& call);

// A call as the worker reads it, moved out of its frame. Missing or mistyped members read
// as the empty text, null, or no deadline.
struct FunctionCall {
  std::string function;
  std::string request_id;
  Json data;
  Json caller;
  Json props;
  std::optional<std::chrono::milliseconds> deadline;
  Json id;  // the frame's "id" exactly as parsed (null when absent), echoed in the answer
};
FunctionCall parse_call(Json&& frame);

// Worker to server.
Json result_message(Json id, Json data);
Json error_message(Json id, const FunctionError& error);
// The library's own answer to a name that isn't registered.
FunctionError no_function_error(std::string_view name);

// The server's reading of an answer frame: its id when it is a non-negative 64-bit integer.
std::optional<std::uint64_t> answer_id(const Json& answer);
// The answer of a "result" ("data", null when absent), or the error of any other type, read
// through the error object with its defaults ("internal", "the function failed", false).
FunctionResult read_answer(Json&& answer);

// The HTTP status the server gives a worker error code (exact, case-sensitive match; 500
// for every code not in the table).
std::uint16_t http_status_for_code(std::string_view code);

}  // namespace qv::worker
