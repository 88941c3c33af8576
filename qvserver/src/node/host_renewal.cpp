/*
 * Claims a running ACME host's renewal flag under the node's running lock, then leaves the forced
 * check to a detached thread, so callers learn only whether it began.
 */
#include "qvserver/src/node/host_renewal.hpp"

#include "platform/thread.hpp"
#include "qvserver/src/node/host_runtime.hpp"

namespace qv {

Result<void> renew_certificate_now(Node& node, std::string_view name, const ThreadStarter& spawn) {
  return node.with_running([&](RunningNode* running) -> Result<void> {
    if (running == nullptr) return fail("the node isn't running");
    const std::string host(name);
    const auto it = running->hosts.find(host);
    if (it == running->hosts.end()) return fail(host + " isn't running");
    const auto* acme = std::get_if<AcmeRuntimeCertificate>(&it->second->certificate);
    if (acme == nullptr) return fail(host + "'s certificate isn't from ACME; renew its files instead");
    // Tests and claims the flag in one atomic step, so two requests can't both go on.
    if (acme->renewing->exchange(true)) return fail("a renewal of " + host + "'s certificate is already in progress");
    // Shares ownership of both parts, which thus outlive a host stopped meanwhile.
    auto body = [certificates = acme->certificates, renewing = acme->renewing] {
      run_forced_renewal(*certificates, *renewing);
    };
    auto thread = spawn ? spawn("renew-" + host, std::move(body)) : platform::spawn_thread("renew-" + host, std::move(body));
    if (!thread) {
      // Left up, the flag would refuse every later request to this runtime.
      acme->renewing->store(false);
      return fail(std::move(thread.error()));
    }
    // Destroying a still joinable std::thread would terminate the process.
    thread->detach();
    return {};
  });
}

}  // namespace qv
