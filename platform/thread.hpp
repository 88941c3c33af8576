// Named threads. Linux keeps at most 15 bytes of a thread's name in the kernel; the full name
// is kept for the thread itself, so logs and status reports show it whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"

namespace qv::platform {

// Names the calling thread (the kernel sees the first 15 bytes).
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& current_thread_name();

// Starts a thread that names itself `name` before it runs `body`. A thread the system can't
// make is an error, never an exception.
Result<std::thread> spawn_thread(std::string name, std::function<void()> body);

}  // namespace qv::platform
