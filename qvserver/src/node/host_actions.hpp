// What a node administrator does to one running node's host: start, restart or stop it, or
// get a one-time link into its site administration; and `restart_host`, the replacement step
// these actions share with the reload. The actions work from the running node's copy of the
// settings, never from the settings files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/node/node.hpp"

namespace qv {

// What a host start is given: a copy of the host's settings, the running node's front, a copy
// of the node's ACME settings and the host's counters (kept across restarts).
struct HostStartInputs {
  HostSettings settings;
  std::shared_ptr<NodeFront> front;
  AcmeSettings acme;
  std::shared_ptr<HostMetrics> metrics;
};

// The inputs of the host of that name in the running node's settings copy, its metrics made
// when missing. "the node isn't running", "no active host named {} in the configuration".
Result<HostStartInputs> host_start_inputs(Node& node, std::string_view name);

// Starts the host without holding the running lock, then under it: installed (the runtime it
// replaced is stopped), "host.started", out of the stopped-host set, its programs supervised,
// idle listeners closed. The start's error, the first listener error when none of its
// addresses can be bound (or when a take-over of its own listeners fails, see `install_host`),
// or "the node stopped meanwhile"; the new runtime is then dropped unused, and a running
// runtime of that name goes on serving.
Result<void> restart_host(Node& node, HostStartInputs inputs);

// Starts a host that isn't running; a failure is recorded in the failed-host table and
// returned as "starting {name}" over its cause. "{} is already running".
Result<void> start_host_by_name(Node& node, std::string_view name);

// Starts the host anew from the running node's settings (also one that isn't running) and
// logs "host.restarted"; a failure ("restarting {name}" over its cause) changes nothing.
Result<void> restart_host_now(Node& node, std::string_view name);

// Takes the host off the host table and its listeners, closes the addresses nobody else
// serves, stops the runtime and keeps the name stopped. "{} isn't running".
Result<void> stop_host(Node& node, std::string_view name);

// Where a host's site administration is reached: "https" at 443 or "http" at 80, the port
// text (empty at the default port, else ":{port}") and the domain.
struct EntryLinkTarget {
  std::string scheme;
  std::string domain;
  std::string port_text;
};

// The target of a host's entry link: its HTTPS addresses when it has any, else its plain ones,
// and for HTTPS the first domain with a "." that is neither an IP address nor under
// ".localhost" (else, and always for plain HTTP, the first domain). "{} listens nowhere",
// "{} has no address".
Result<EntryLinkTarget> entry_link_target(const HostSettings& host);

// "{scheme}://{domain}{port text}/qv-admin/#enter={code}".
std::string entry_link(const EntryLinkTarget& target, std::string_view code);

// A one-time link for `administrator` into the site administration of a running host. The
// link is a credential: it is never logged. "the node isn't running", "{} isn't running", "the
// node's own store is unavailable, which site administration needs", and the target's errors.
Result<std::string> site_entry_link(Node& node, std::string_view name, std::string_view administrator);

}  // namespace qv
