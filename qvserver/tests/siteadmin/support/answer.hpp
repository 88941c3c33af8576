// Reading the administration's answers and events back in the tests.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/http/message.hpp"
#include "qvserver/tests/worker/support/link_fixture.hpp"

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

// The events of that name, in the order they came.
inline std::vector<LogEvent> events_named(RecordingLog& log, std::string_view name) {
  std::vector<LogEvent> out;
  for (auto& ev : log.events())
    if (ev.event == name) out.push_back(ev);
  return out;
}

}  // namespace qv::test_support
