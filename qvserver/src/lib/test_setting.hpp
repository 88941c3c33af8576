// Time settings that tests lower through the environment; documented nowhere for operators.
#pragma once

#include <chrono>

namespace qv {

// The milliseconds (1 to 3,600,000) in the environment variable `name`, or `otherwise` when it is
// unset or holds anything else.
std::chrono::milliseconds test_milliseconds(const char* name, std::chrono::milliseconds otherwise);

}  // namespace qv
