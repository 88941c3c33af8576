// Running as a Windows service. This system has no service manager of that kind, so the
// service mode is refused with a clear error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace qv {

inline constexpr std::string_view kNoServiceManager =
    "--service runs the server under the Windows Service Control Manager, which this system "
    "doesn't have; run it in a console, or under systemd";

// Always the error kNoServiceManager here.
Result<void> start_service_mode(const std::string& service_name, const std::filesystem::path& config,
                                const std::optional<std::filesystem::path>& model_folder);

}  // namespace qv
