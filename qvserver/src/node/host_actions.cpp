/*
 * Starts, restarts and stops single hosts of a running node, and builds the links that lead into a
 * site's administration. A start or restart gathers its inputs under the running lock, builds the
 * new runtime without that lock, then takes it again to put the runtime in place. The three public
 * actions hold the lifecycle lock from beginning to end, so they can't interleave between those
 * steps. host_start_inputs and restart_host don't take it themselves; the actions here call them
 * with it held.
 */
#include "qvserver/src/node/host_actions.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/socket.hpp"
#include "qvserver/src/node/node_log.hpp"

namespace qv {

namespace {

// A domain an HTTPS link can name: one with a ".", neither an IP address nor under ".localhost".
bool fits_https_link(std::string_view domain) {
  return domain.find('.') != std::string_view::npos && !domain.ends_with(".localhost") &&
         !platform::parse_ip_address(domain);
}

}  // namespace

Result<HostStartInputs> host_start_inputs(Node& node, std::string_view name) {
  return node.with_running([&](RunningNode* running) -> Result<HostStartInputs> {
    if (running == nullptr) return fail("the node isn't running");
    const auto& hosts = running->settings.hosts;
    const auto it = std::find_if(hosts.begin(), hosts.end(), [&](const HostSettings& h) { return h.name == name; });
    if (it == hosts.end()) return fail("no active host named " + std::string(name) + " in the configuration");
    // Metrics belong to the host's name, not to one runtime: a restart goes on with the same
    // counters, and a name without any gets them here.
    auto& metrics = running->metrics[it->name];
    if (!metrics) metrics = std::make_shared<HostMetrics>();
    return HostStartInputs{*it, running->front, running->settings.acme, metrics};
  });
}

// Serves first starts as well as restarts. An error from the build returns before the running
// node's tables are touched.
Result<void> restart_host(Node& node, HostStartInputs inputs) {
  // 1. The new runtime, built while the running node goes on serving.
  auto started = start_host(node, inputs.settings, *inputs.front, inputs.acme, inputs.metrics);
  if (!started) return fail(std::move(started.error()));
  std::shared_ptr<HostRuntime> runtime = std::move(*started);
  // 2.-8. Installed under the running lock, unless the node stopped meanwhile (a node stopped
  // and started again has another front, which this runtime wasn't built for) or none of its
  // addresses can be bound, which leaves the old runtime serving where it did.
  auto installed = node.with_running([&](RunningNode* running) -> Result<void> {
    if (running == nullptr || running->front != inputs.front) return fail("the node stopped meanwhile");
    auto replaced = install_host(*running, runtime);
    if (!replaced) return fail(std::move(replaced.error()));
    log_host_started(*node.log, *runtime, schemes_serving(running->listeners, runtime->name()));
    // Takes back the mark stop_host left, now that the host is in place again.
    running->stopped.erase(runtime->name());
    // Null when the host had no runtime before, as on a first start.
    if (*replaced) stop_host_runtime(std::move(*replaced));
    // Only now, after the old programs were told to stop: two programs of one host never run
    // side by side.
    supervise_host_programs(*runtime);
    // Comes after the exchange, which can leave an address of the old settings without a host.
    close_idle_listeners(*running);
    return {};
  });
  // Nothing of a runtime that wasn't installed was supervised; it stops as it goes.
  if (!installed) discard_host_runtime(*runtime);
  return installed;
}

Result<void> start_host_by_name(Node& node, std::string_view name) {
  const std::string host(name);
  auto lifecycle = node.lifecycle_lock();
  // A node that isn't running gives false here too; host_start_inputs then returns the fitting
  // error.
  const bool running =
      node.with_running([&](RunningNode* r) { return r != nullptr && r->hosts.contains(host); });
  if (running) return fail(host + " is already running");
  auto inputs = host_start_inputs(node, host);
  if (!inputs) return fail(std::move(inputs.error()));
  auto done = restart_host(node, std::move(*inputs));
  if (done) return {};
  // The failure is noted before the return below moves the error away. The node is asked for
  // again, as it may have stopped during the start.
  node.with_running([&](RunningNode* r) {
    if (r != nullptr) r->failed[host] = done.error().one_line();
  });
  return fail(std::move(done.error()).wrap("starting " + host));
}

// Doesn't ask whether the host is running, so it also starts one that isn't. Unlike
// start_host_by_name it notes no failure in `failed`, since an old runtime may still be serving.
Result<void> restart_host_now(Node& node, std::string_view name) {
  const std::string host(name);
  auto lifecycle = node.lifecycle_lock();
  auto inputs = host_start_inputs(node, host);
  if (!inputs) return fail(std::move(inputs.error()));
  auto done = restart_host(node, std::move(*inputs));
  if (!done) return fail(std::move(done.error()).wrap("restarting " + host));
  log_node_event(*node.log, LogLevel::info, "host.restarted", "restarted", host);
  return {};
}

Result<void> stop_host(Node& node, std::string_view name) {
  const std::string host(name);
  auto lifecycle = node.lifecycle_lock();
  return node.with_running([&](RunningNode* running) -> Result<void> {
    if (running == nullptr) return fail("the node isn't running");
    // Removal comes first: when there is nothing to remove, the host isn't marked as stopped and
    // no listener is touched.
    auto removed = remove_host(*running, host);
    if (!removed) return fail(host + " isn't running");
    running->stopped.insert(host);
    close_idle_listeners(*running);
    stop_host_runtime(std::move(removed));
    log_node_event(*node.log, LogLevel::info, "host.stopped", "stopped", host);
    return {};
  });
}

Result<EntryLinkTarget> entry_link_target(const HostSettings& host) {
  EntryLinkTarget target;
  const std::vector<platform::SocketAddress>* list = nullptr;
  std::uint16_t default_port = 0;
  if (!host.https.empty()) {
    target.scheme = "https";
    default_port = 443;
    list = &host.https;
  } else if (!host.http.empty()) {
    target.scheme = "http";
    default_port = 80;
    list = &host.http;
  } else {
    return fail(host.name + " listens nowhere");
  }
  // Only the first address of the chosen list sets the port: 8443 under https gives ":8443", while
  // 443 gives no port text.
  const std::uint16_t port = list->front().port;
  if (port != default_port) target.port_text = ":" + std::to_string(port);
  if (host.domains.empty()) return fail(host.name + " has no address");
  target.domain = host.domains.front();
  if (target.scheme == "https") {
    const auto it = std::find_if(host.domains.begin(), host.domains.end(),
                                 [](const std::string& d) { return fits_https_link(d); });
    if (it != host.domains.end()) target.domain = *it;
  }
  return target;
}

std::string entry_link(const EntryLinkTarget& target, std::string_view code) {
  // The code stands after the "#", a part browsers don't send to the server, so it stays out of
  // the page request.
  return target.scheme + "://" + target.domain + target.port_text + "/qv-admin/#enter=" + std::string(code);
}

Result<std::string> site_entry_link(Node& node, std::string_view name, std::string_view administrator) {
  return node.with_running([&](RunningNode* running) -> Result<std::string> {
    if (running == nullptr) return fail("the node isn't running");
    const auto it = running->hosts.find(std::string(name));
    if (it == running->hosts.end()) return fail(std::string(name) + " isn't running");
    if (!node.store) return fail("the node's own store is unavailable, which site administration needs");
    auto target = entry_link_target(it->second->settings);
    if (!target) return fail(std::move(target.error()));
    // The code is issued last, once the link's other parts are known, so an error above leaves no
    // code without a link.
    return entry_link(*target, issue_entry_code(*node.entry_codes, name, administrator));
  });
}

}  // namespace qv
