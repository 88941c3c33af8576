// Configuration problems: every fault a settings reader finds, under its dotted key path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class Severity { error, warning };

// "error" or "warning".
std::string_view severity_word(Severity s);

struct Problem {
  Severity severity = Severity::error;
  std::string file;     // the settings file's path, as the reader was given it
  std::string key;      // dotted key path; empty for a fault of the whole file
  std::string message;  // one line, lower-case start, no final period

  friend bool operator==(const Problem&, const Problem&) = default;
};

// "{severity}: {file}: {key}: {message}", or without the key part when the key is empty.
std::string problem_display(const Problem& p);

// How a reader takes a `${env:…}` secret whose variable isn't set.
enum class UnsetSecret : std::uint8_t {
  error,          // an error: the server reads its settings to run them
  service_error,  // --check: an error that says the service's environment must set it, reported
                  // apart (it doesn't stop the reading), the setting kept without its secret
  warning,        // a warning, the setting kept without its secret: a command that doesn't use it
};

// The collector a reader pushes its findings into: stamps them with the file and counts the
// errors. Several sinks (one per file) may append to the same list in turn.
class ProblemSink {
 public:
  ProblemSink(std::string file, std::vector<Problem>& problems, UnsetSecret unset_secret = UnsetSecret::error)
      : file_(std::move(file)), problems_(&problems), unset_secret_(unset_secret) {}

  void error(std::string_view key, std::string_view message);
  void warning(std::string_view key, std::string_view message);
  // An error only the service's environment can mend (an unset variable under
  // UnsetSecret::service_error): listed, but not among errors(), so the reading goes on.
  void environment_error(std::string_view key, std::string_view message);
  [[nodiscard]] std::size_t errors() const { return errors_; }
  [[nodiscard]] const std::string& file() const { return file_; }
  [[nodiscard]] UnsetSecret unset_secret() const { return unset_secret_; }

 private:
  std::string file_;
  std::vector<Problem>* problems_;
  UnsetSecret unset_secret_;
  std::size_t errors_ = 0;
};

// Key-path joining: "a" + "b" gives "a.b" ("b" alone under an empty parent); an index gives
// "a[3]".
std::string key_join(std::string_view parent, std::string_view member);
std::string key_index(std::string_view parent, std::size_t index);

// The message of a number out of its range: "{v} is outside {low}..{high}".
std::string outside_range(std::uint64_t v, std::uint64_t low, std::uint64_t high);

}  // namespace qv
