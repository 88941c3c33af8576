// How long the tests' helpers wait for an event that must come: a bound that only a hang reaches,
// however loaded the machine. A wait that checks that something does not happen keeps a short
// bound of its own.
#pragma once

#include <chrono>

namespace qv::test {

inline constexpr std::chrono::seconds kEventWait{60};

}  // namespace qv::test
