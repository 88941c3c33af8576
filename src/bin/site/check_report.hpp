// `--check <path>`: reads the configuration as a start would, loads the hosts' certificate
// files as their start does, and reports it on standard output; never fails with "Error: ".
#pragma once

#include <string>

namespace qv::site {

// The report's text and the exit status (0 clean, 1 with errors, 2 can't be used at all).
struct CheckOutcome {
  std::string report;
  int status = 0;
};
CheckOutcome check_configuration(const std::string& path);

// Writes the report to standard output and answers the exit status.
int check_report(const std::string& path);

}  // namespace qv::site
