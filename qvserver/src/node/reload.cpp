#include "qvserver/src/node/reload.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.hpp"
#include "qvserver/src/config/problem.hpp"
#include "qvserver/src/lib/text_join.hpp"
#include "qvserver/src/node/host_actions.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/pg/quoted_text.hpp"

namespace qv {

namespace {

using namespace std::chrono_literals;

// What a reload takes from the running node before it reads the settings.
struct Snapshot {
  NodeSettings applied;
  std::set<std::string> running;
  std::set<std::string> stopped;
};

// What it takes once the new settings are stored.
struct Applied {
  std::shared_ptr<NodeFront> front;
  AcmeSettings acme;
};

const HostSettings* first_named(const std::vector<HostSettings>& hosts, const std::string& name) {
  const auto it = std::find_if(hosts.begin(), hosts.end(), [&](const HostSettings& h) { return h.name == name; });
  return it != hosts.end() ? &*it : nullptr;
}

std::string joined(const std::vector<std::string>& texts) { return join_texts(texts, "; "); }

// Each problem of the settings read: a `config.problem` line at its own severity (error or
// warn), its text without the severity word, which is its level, before the reload's summary,
// and a text of the result. A running host whose settings have errors isn't "not loaded": its
// running version is kept.
void report_problems(Node& node, std::vector<Problem> problems, const std::set<std::string>& kept,
                     ReloadResult& result) {
  for (auto& p : problems) {
    for (const auto& name : kept) {
      const std::string not_loaded = "host " + quote_text(name) + " not loaded";
      if (p.message.starts_with(not_loaded))
        p.message.replace(0, not_loaded.size(), "host " + quote_text(name) + " kept as it was");
    }
    std::string text = problem_display(p);
    const std::size_t word = severity_word(p.severity).size() + 2;
    log_node_event(*node.log, p.severity == Severity::error ? LogLevel::error : LogLevel::warn, "config.problem",
                   text.substr(word), {},
                   {{"file", Json(p.file)}, {"key", Json(p.key)}, {"severity", Json(std::string(severity_word(p.severity)))}});
    result.problems.push_back(std::move(text));
  }
}

// Step 8 for one host of the new settings.
void bring_in_line(Node& node, const HostSettings& host, const Snapshot& snap, const Applied& applied,
                   std::vector<std::string>& actions) {
  const std::string& name = host.name;
  const HostSettings* old = first_named(snap.applied.hosts, name);
  const bool unchanged = old != nullptr && host_settings_eq(*old, host);
  if (snap.stopped.contains(name)) {
    if (!unchanged) actions.push_back(name + ": configuration updated; it stays stopped");
    return;
  }
  const bool was_running = snap.running.contains(name);
  if (was_running && unchanged) return;
  auto metrics = node.with_running([&](RunningNode* running) {
    if (running == nullptr) return std::make_shared<HostMetrics>();
    auto& m = running->metrics[name];
    if (!m) m = std::make_shared<HostMetrics>();
    return m;
  });
  const std::string word = was_running ? "restarted" : "started";
  auto done = restart_host(node, HostStartInputs{host, applied.front, applied.acme, std::move(metrics)});
  if (done) {
    actions.push_back(name + ": " + word + " with its new configuration");
    return;
  }
  const std::string text = done.error().one_line();
  if (!was_running)
    node.with_running([&](RunningNode* running) {
      if (running != nullptr) running->failed[name] = text;
    });
  actions.push_back(name + ": couldn't be " + word + ": " + text + (was_running ? "; the running version stays" : ""));
}

}  // namespace

namespace {

// reload_node without its own line.
ReloadResult read_settings_again(Node& node) {
  ReloadResult result;
  // 1. Held to the end: reloads, starts and host actions run one at a time.
  auto lifecycle = node.lifecycle_lock();

  // 2. What runs now.
  auto snap = node.with_running([](RunningNode* running) -> std::optional<Snapshot> {
    if (running == nullptr) return std::nullopt;
    Snapshot s{running->settings, {}, running->stopped};
    for (const auto& [name, runtime] : running->hosts) s.running.insert(name);
    return s;
  });
  if (!snap) {
    result.problems.push_back("the node isn't running");
    return result;
  }

  // 3.-4. The settings, read without the running lock.
  auto loaded = load_server_config(snap->applied.config_file);
  if (!loaded) {
    report_problems(node, loaded.error(), {}, result);
    result.actions.push_back("nothing changed: server.json can't be used");
    return result;
  }
  NodeSettings fresh = std::move(*loaded);

  // 5. The warnings and the problems of hosts left out; the settings only a start applies.
  std::set<std::string> kept;
  for (const auto& name : fresh.rejected)
    if (snap->running.contains(name)) kept.insert(name);
  report_problems(node, fresh.problems, kept, result);
  if (!node_wide_settings_eq(snap->applied, fresh))
    result.actions.push_back("node-wide settings changed: they take effect when the service restarts");

  // 6. A running host whose new settings have errors keeps its running version.
  for (const auto& name : fresh.rejected) {
    if (!snap->running.contains(name)) continue;
    if (const HostSettings* old = first_named(snap->applied.hosts, name)) fresh.hosts.push_back(*old);
    result.actions.push_back(name + ": its new configuration has errors (see the problems); the running version stays");
  }

  // 7. From here on the running node's settings are the new ones.
  auto applied = node.with_running([&](RunningNode* running) -> std::optional<Applied> {
    if (running == nullptr) return std::nullopt;
    running->settings = fresh;
    return Applied{running->front, fresh.acme};
  });
  if (!applied) return result;

  // 8. Every host of the new settings, in their order, carried-over hosts last.
  for (const auto& host : fresh.hosts) bring_in_line(node, host, *snap, *applied, result.actions);

  // 9. Hosts that are gone or no longer active, in name order. A stopped host stays stopped
  // while its settings have errors, so that fixing them doesn't start it.
  std::set<std::string> wanted;
  for (const auto& host : fresh.hosts) wanted.insert(host.name);
  const std::set<std::string> keep_stopped(fresh.rejected.begin(), fresh.rejected.end());
  node.with_running([&](RunningNode* running) {
    if (running == nullptr) return;
    for (const auto& name : snap->running) {
      if (wanted.contains(name)) continue;
      if (auto removed = remove_host(*running, name)) {
        stop_host_runtime(std::move(removed));
        result.actions.push_back(name + ": stopped (no longer active)");
      }
    }
    std::erase_if(running->failed, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::erase_if(running->stopped,
                  [&](const std::string& name) { return !wanted.contains(name) && !keep_stopped.contains(name); });
    // Every address a running host couldn't bind is tried again, for every host that names it.
    for (auto& action : bind_missing_addresses(*running)) result.actions.push_back(std::move(action));
    close_idle_listeners(*running);
  });

  // 10.-11.
  if (result.actions.empty()) result.actions.push_back("no changes");
  result.applied = true;
  return result;
}

}  // namespace

ReloadResult reload_node(Node& node) {
  ReloadResult result = read_settings_again(node);
  if (result.applied)
    log_node_event(*node.log, LogLevel::info, "config.reloaded", "configuration reloaded: " + joined(result.actions),
                   {}, {{"actions", Json(result.actions)}});
  return result;
}

ReloadResult reload_node_for(Node& node, std::string_view asker) {
  ReloadResult result = read_settings_again(node);
  std::vector<std::pair<std::string, Json>> fields;
  if (result.applied) fields.emplace_back("actions", Json(result.actions));
  log_node_event(*node.log, result.problems.empty() ? LogLevel::info : LogLevel::warn, "config.reloaded",
                 "settings read again for " + std::string(asker) + ": " +
                     (result.actions.empty() ? std::string("nothing changed") : joined(result.actions)),
                 {}, std::move(fields));
  return result;
}

void spawn_reload_thread(const std::shared_ptr<Node>& node) {
  auto body = [weak = std::weak_ptr<Node>(node), request = node->reload] {
    for (;;) {
      const bool asked = request->take(1s);
      const std::shared_ptr<Node> held = weak.lock();
      if (!held) return;
      if (!asked) continue;
      std::this_thread::sleep_for(400ms);  // lets a burst of changes end in one reload
      (void)request->take(0s);               // so the requests of the burst are taken with it
      (void)reload_node_for(*held, "a site administrator");
    }
  };
  auto thread = platform::spawn_thread("reload", std::move(body));
  if (thread) thread->detach();
}

}  // namespace qv
