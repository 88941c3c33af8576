// The error record that failures travel in between modules: a message and the messages of the
// lower errors that caused it, innermost last.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first, innermost last

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // A new error that says `outer` and keeps this one (and its causes) as its causes.
  [[nodiscard]] Error wrap(std::string outer) const& {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }
  [[nodiscard]] Error wrap(std::string outer) && {
    Error e(std::move(outer));
    e.causes.reserve(causes.size() + 1);
    e.causes.push_back(std::move(message));
    for (auto& c : causes) e.causes.push_back(std::move(c));
    return e;
  }

  // The error on one line: its message and each cause joined by ": ".
  [[nodiscard]] std::string one_line() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("...")` in a function that returns Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace qv
