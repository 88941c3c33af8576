// The jix_worker program: its command line, its start, the tick thread beside the frame loop,
// and its exit codes.
//
//   jix_worker                     settings from "jix.json" in the working folder
//   jix_worker --config <path>     settings from that file
//
// Exit codes: 0 when the server closed standard input, 1 when the channel failed, 2 for a
// usage error or settings that can't be read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jix-worker/src/app/function_table.hpp"

namespace jix {

inline constexpr int kExitServed = 0;
inline constexpr int kExitChannelFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr std::string_view kUsageLine = "usage: jix-worker [--config <jix.json>]";

// The settings file the arguments after the program name choose, or none for a usage error.
std::optional<std::string> settings_path_from_arguments(std::span<const std::string_view> args);

// Asks the system to keep the process's memory resident, so that the in-memory copy of the
// database and the open data key aren't paged to disk. Gives whether it was granted; on
// refusal the caller logs the warning and runs on.
bool keep_memory_resident();

// The body of the tick thread: every 2 seconds, lock the App and run the tick. Never returns.
[[noreturn]] void tick_loop(const SharedApp& app);

// The whole program; gives the exit code. The caller flushes and ends the process without
// running destructors (the tick thread may hold the App's lock at that moment).
int worker_main(int argc, char** argv);

}  // namespace jix
