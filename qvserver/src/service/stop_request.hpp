// The process-wide stop request that every long-running mode waits on, and the console stop:
// SIGINT, SIGTERM and SIGHUP (the terminal closed) only set a flag, and the "stop-signal" thread
// turns that flag into the stop request within 100 ms.
#pragma once

#include <chrono>

#include "platform/error.hpp"

namespace qv {

// Raises the stop request (once; later calls change nothing) and wakes every waiter.
void signal_stop();

// Blocks until the stop request is raised; returns at once when it already is.
void wait_for_stop();

// Like wait_for_stop, for at most `timeout`; true when the stop request is raised.
bool wait_for_stop_for(std::chrono::nanoseconds timeout);

// Whether the stop request is raised.
bool stop_requested();

// Installs the console stop handling the first time it is called in the process; later calls
// do nothing. A watcher thread that can't be started ends the program with a fatal error.
void install_stop_signal();

// The handlers for SIGINT, SIGTERM and SIGHUP (they stay installed, so a second Ctrl+C changes
// nothing) and the detached "stop-signal" watcher; the error when the watcher can't start.
Result<void> install_console_stop_handler();

// Whether a console stop signal has arrived (the flag the signal handler sets).
bool console_stop_flag();

// Until the console stop flag is set, sleeps 100 ms and looks again; then raises the stop
// request.
void stop_signal_watch();

}  // namespace qv
