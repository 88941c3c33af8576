// Reading the administration's answers back in the tests.
#pragma once

#include <string>
#include <variant>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"

namespace qv::test_support {

inline std::string body_text(const Response& answer) {
  const auto* bytes = std::get_if<BytesBody>(&answer.body);
  return bytes ? bytes->bytes : std::string();
}

inline Json body_json(const Response& answer) { return Json::parse(body_text(answer), nullptr, false); }

// The refusal form: {"error": text, "message": text, "success": false}, both texts the same.
inline std::string refusal(const std::string& text) {
  return json_dump(Json{{"error", text}, {"message", text}, {"success", false}});
}
inline std::string missing(const std::string& text) { return json_dump(Json{{"error", text}}); }

}  // namespace qv::test_support
