/*
 * Builds and formats the findings of a settings reading. A sink stamps each entry with its own
 * file name and appends it to a vector it merely points to, so that vector must outlive the sink.
 * The free functions beside it build the key paths and message texts that callers pass in.
 */
#include "qvserver/src/config/problem.hpp"

namespace qv {

std::string_view severity_word(Severity s) { return s == Severity::error ? "error" : "warning"; }

std::string problem_display(const Problem& p) {
  std::string out(severity_word(p.severity));
  out += ": ";
  out += p.file;
  if (!p.key.empty()) {
    out += ": ";
    out += p.key;
  }
  out += ": ";
  out += p.message;
  return out;
}

void ProblemSink::error(std::string_view key, std::string_view message) {
  problems_->push_back(Problem{Severity::error, file_, std::string(key), std::string(message)});
  ++errors_;
}

void ProblemSink::warning(std::string_view key, std::string_view message) {
  problems_->push_back(Problem{Severity::warning, file_, std::string(key), std::string(message)});
}

void ProblemSink::environment_error(std::string_view key, std::string_view message) {
  // errors_ stays as it was, so a caller that decides by errors() whether to stop isn't held up by
  // this entry.
  problems_->push_back(Problem{Severity::error, file_, std::string(key), std::string(message)});
}

std::string key_join(std::string_view parent, std::string_view member) {
  if (parent.empty()) return std::string(member);
  std::string out(parent);
  out.push_back('.');
  out += member;
  return out;
}

std::string key_index(std::string_view parent, std::size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

std::string outside_range(std::uint64_t v, std::uint64_t low, std::uint64_t high) {
  return std::to_string(v) + " is outside " + std::to_string(low) + ".." + std::to_string(high);
}

}  // namespace qv
