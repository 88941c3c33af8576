// `--check <path>`: reads the configuration as a start would, loads the hosts' certificate
// files as their start does, and reports it on standard output; never fails with "Error: ".
#pragma once

#include <string>

namespace qv::site {

// The exit status of a check whose only errors are variables not set in its environment, which
// the service's environment must set: a recipe run by hand may go on, one run with the
// service's environment fails.
inline constexpr int kCheckOnlyUnsetVariables = 3;

// The report's text and the exit status (0 clean, 1 with errors, 2 can't be used at all, or
// kCheckOnlyUnsetVariables).
struct CheckOutcome {
  std::string report;
  int status = 0;
};
CheckOutcome check_configuration(const std::string& path);

// Writes the report to standard output and answers the exit status.
int check_report(const std::string& path);

}  // namespace qv::site
