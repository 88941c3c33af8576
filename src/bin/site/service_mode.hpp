// QvServer --service: the node run under the system's service manager. The body prepares,
// starts, runs and stops the node as the console modes do, reporting each step, and keeps the
// start-up problems in logs/qvserver-startup-error.txt beside the configuration file.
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

// The service body: runs until the stop request, or gives the error that ended its start.
Result<void> service_main(const std::filesystem::path& config, const std::optional<std::filesystem::path>& model,
                          const NodeStarters& starters = program_starters());

// service_main with its own copies of the paths, handed to the service dispatch.
Result<void> start_service_mode(const std::string& service_name, const std::filesystem::path& config,
                                const std::optional<std::filesystem::path>& model,
                                platform::ServiceManager& manager = platform::systemd_service_manager());

}  // namespace qv::site
