// The administrator's renewal of one ACME host's certificates: one forced check of every group
// on a thread "renew-{host}" of its own, while the host keeps serving.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"
#include "qvserver/src/node/node.hpp"

namespace qv {

using ThreadStarter = std::function<Result<std::thread>(std::string, std::function<void()>)>;

// Starts the forced renewal of a running ACME host; the outcome is logged by the renewal itself.
// "the node isn't running", "{} isn't running", "{}'s certificate isn't from ACME; renew its
// files instead", "a renewal of {}'s certificate is already in progress", or the thread's error.
Result<void> renew_certificate_now(Node& node, std::string_view name, const ThreadStarter& spawn = {});

}  // namespace qv
