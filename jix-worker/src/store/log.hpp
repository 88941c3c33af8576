// The worker's log: plain text lines on standard error, each beginning "jix: ".
#pragma once

#include <string_view>

namespace jix {

// Writes "jix: " + text + a line feed to standard error in one write.
void log_line(std::string_view text);

}  // namespace jix
