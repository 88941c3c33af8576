// Accepts that fail for want of descriptors (EMFILE, ENFILE). Such an accept leaves its client in
// the backlog, where it waits until it gives up: the process keeps one spare descriptor so that
// the waiting client can be taken, answered 503 and closed instead. The failures are counted and
// logged as "conn.accept_failed" a line a second at most, and the node's health reads whether
// they happened lately. Descriptors are the process's, so this state is the process's too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/socket.hpp"
#include "qvserver/src/lib/event_log.hpp"

namespace qv {

// True for the errors of an accept that ran out of descriptors (the process's or the system's).
bool is_descriptor_shortage(std::error_code ec);

// Opens the spare descriptor when there is none yet; the accept loops call it as they start.
void keep_spare_descriptor();

// After an accept on `listening` failed with `ec`. For want of descriptors: counted and logged on
// `log`, and the client waiting is taken with the spare descriptor, answered with the busy 503
// (`plain`; a TLS client's connection is closed without a word) and closed; the spare is then
// opened again. Answers whether it was such a failure. Any other failure is left alone.
bool accept_failed(const platform::Socket& listening, std::error_code ec, bool plain, EventLog& log,
                   std::string_view where);

// How long after the last such failure the node's health stays degraded.
inline constexpr std::chrono::seconds kShortageShown{60};

// Whether an accept failed for want of descriptors within the last `kShortageShown`.
bool descriptors_short_lately();
// How many accepts failed for want of descriptors since the process started.
std::uint64_t descriptor_shortage_count();

}  // namespace qv
