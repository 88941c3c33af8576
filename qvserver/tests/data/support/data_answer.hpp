// Test helpers shared by the runner tests: a runner's answer or refusal as one line of text.
#pragma once

#include <string>

#include "qvserver/src/data/data_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"

namespace qv {

// "Kind: message", or "DatabaseFailure: " and the database error's text form.
inline std::string refusal_text(const DataError& e) {
  if (e.kind == DataErrorKind::DatabaseFailure) return "DatabaseFailure: " + e.database.text();
  return std::string(data_error_kind_name(e.kind)) + ": " + e.message;
}

inline std::string refusal(DataErrorKind kind, const std::string& message) {
  return std::string(data_error_kind_name(kind)) + ": " + message;
}

// The answer as compact JSON text, or the refusal.
inline std::string describe(const DataResult<Json>& r) { return r ? json_dump(*r) : refusal_text(r.error()); }

}  // namespace qv
