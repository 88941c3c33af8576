// QvServer --service: the node run under the system's service manager. The body prepares,
// starts, runs and stops the node as the console modes do, reporting each step, reads the
// settings again when the manager asks, and keeps the start-up problems in
// logs/qvserver-startup-error.txt beside the configuration file as well as on standard error
// (the journal, under systemd).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/service_manager.hpp"
#include "src/bin/site/node_modes.hpp"

namespace qv::site {

inline constexpr std::string_view kStartupFailureFile = "qvserver-startup-error.txt";

// The failure file: `logs` beside the configuration file (not the configured log folder).
std::filesystem::path startup_failure_file(const std::filesystem::path& config);

// The hosts' problems for the service's status line: "1 host with problems: www: can't listen
// on 0.0.0.0:443 (https): Address already in use", each host's error (a failed host's, or a
// running one's: an address it couldn't bind, a program that keeps failing) and each host left
// out, joined by "; "; empty when there are none or the node isn't running.
std::string host_problems_text(Node& node);

// The service body: runs until the stop request, or gives the error that ended its start. Its
// event log writes its warnings and errors on standard error (the journal).
Result<void> service_main(const std::filesystem::path& config, const std::optional<std::filesystem::path>& model,
                          const NodeStarters& starters = program_starters());

// The service body of a data folder (--service --data): the folder made and settled as in
// the console's data-folder mode, then its node.db run as service_main runs a configuration,
// with the data folder's console and port for programs.
Result<void> service_data_folder_main(const std::filesystem::path& folder,
                                      const NodeStarters& starters = program_starters());

// service_main with its own copies of the paths, handed to the service dispatch.
Result<void> start_service_mode(const std::string& service_name, const std::filesystem::path& config,
                                const std::optional<std::filesystem::path>& model,
                                platform::ServiceManager& manager = platform::systemd_service_manager());
Result<void> start_service_data_folder(const std::string& service_name, const std::filesystem::path& folder,
                                       platform::ServiceManager& manager = platform::systemd_service_manager());

}  // namespace qv::site
