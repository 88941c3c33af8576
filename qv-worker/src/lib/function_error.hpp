// The error answer of a worker function: a code, a sentence for the user, and whether the
// same call may succeed later.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qv-worker/src/lib/json_text.hpp"

namespace qv::worker {

struct FunctionError {
  std::string code;     // short snake_case word: "unauthorized", "storage_offline"
  std::string message;  // a whole sentence for the person using the page
  bool retry = false;

  bool operator==(const FunctionError&) const = default;
};

// What a worker function gives: its JSON answer or its error.
using FunctionResult = std::expected<Json, FunctionError>;

// A "storage_offline" answer always carries retry true (the drive may come back); every
// other error carries retry false.
inline FunctionError worker_error(std::string_view code, std::string_view message) {
  return FunctionError{std::string(code), std::string(message), code == "storage_offline"};
}
// The same, taking a message the caller has already formatted.
inline FunctionError worker_error_with(std::string_view code, std::string message) {
  return FunctionError{std::string(code), std::move(message), code == "storage_offline"};
}

}  // namespace qv::worker
