#include "src/bin/site/service_mode.hpp"

#include <algorithm>

#include "platform/file_write.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"
#include "qvserver/src/service/service_dispatch.hpp"
#include "qvserver/src/service/stop_request.hpp"

namespace qv::site {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Every line and its line feed; a failure to write is no reason to change the outcome.
void write_failure_file(const fs::path& file, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  (void)platform::write_file_replacing(file, text, 0644);
}

std::vector<std::string> take_lines(ProblemLines& collected) {
  std::lock_guard lock(collected.lock);
  return std::move(collected.lines);
}

}  // namespace

std::string host_problems_text(Node& node) {
  const auto status = host_status_list(node);
  if (!status) return {};
  std::vector<std::pair<std::string, std::string>> problems;  // name, text
  for (const auto& host : status->value("hosts", Json::array()))
    if (const auto error = host.find("error"); error != host.end() && error->is_string())
      problems.emplace_back(host.value("name", std::string()), error->get<std::string>());
  for (const auto& name : status->value("rejected", Json::array())) {
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    if (std::ranges::none_of(problems, [&](const auto& p) { return p.first == text; }))
      problems.emplace_back(text, "its settings have errors");
  }
  if (problems.empty()) return {};
  std::string text = std::to_string(problems.size()) + (problems.size() == 1 ? " host" : " hosts") +
                     " with problems: ";
  for (std::size_t i = 0; i < problems.size(); ++i)
    text += (i > 0 ? "; " : "") + problems[i].first + ": " + problems[i].second;
  return text;
}

fs::path startup_failure_file(const fs::path& config) {
  return config.parent_path() / "logs" / kStartupFailureFile;
}

namespace {

// The body of both service forms; with `data_folder` the configuration is the data folder's
// node.db, and the folder is settled and its servers started as a data folder's are.
Result<void> run_service_node(const fs::path& config, const std::optional<fs::path>& model,
                              const NodeStarters& starters, bool data_folder) {
  // Standard error is the journal: a journal that stalls must hold up neither the node's log
  // files nor its stop.
  write_stderr_without_waiting();
  const fs::path failure_file = startup_failure_file(config);
  std::error_code ec;
  fs::create_directories(failure_file.parent_path(), ec);
  // Each line goes to standard error too: under systemd that is the journal.
  ProblemLines collected;
  const LineSink sink = [&collected](std::string_view line) {
    print_problem_line(line);
    collect_problem_line(collected, line);
  };
  std::shared_ptr<RootLock> folder_lock;
  if (data_folder) {
    auto opened = open_data_folder(config.parent_path());
    if (!opened) {
      write_failure_file(failure_file, {"not started: " + opened.error().one_line()});
      return fail(std::move(opened.error()));
    }
    folder_lock = std::move(opened->lock);
  }
  // The node log's warnings and errors go to the journal as well.
  auto prepared = prepare_node(config, model, LogEcho::journal, sink, std::move(folder_lock));
  std::vector<std::string> lines = take_lines(collected);
  if (!prepared) {
    // "… can't be used; see above" points at the problems: the status says the first.
    if (prepared.error().one_line().ends_with("; see above")) {
      const auto first = std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("error: "); });
      if (first != lines.end()) set_service_failure_text(first->substr(7));
    }
    lines.push_back("not started: " + prepared.error().one_line());
    write_failure_file(failure_file, lines);
    return fail(std::move(prepared.error()));
  }
  if (lines.empty())
    fs::remove(failure_file, ec);
  else
    write_failure_file(failure_file, lines);
  report_service_start_pending();
  if (auto started = start_node(*prepared->node); !started) {
    lines.push_back("not started: " + started.error().one_line());
    write_failure_file(failure_file, lines);
    stop_logger(*prepared->log);
    return fail(std::move(started.error()));
  }
  // A stop that came during the start (which it cut short) is served at once.
  if (stop_requested()) {
    report_service_stop_pending(15s);
    stop_prepared_node(*prepared, nullptr, nullptr);
    return {};
  }
  DataFolderServers servers;
  if (data_folder) {
    servers = start_data_folder_servers(*prepared->node, prepared->log, starters);
  } else {
    servers.console = start_node_console(*prepared->node, prepared->log, starters.console);
    servers.port = start_node_program_port(*prepared->node, prepared->log, false, starters.program_port);
  }
  // The status line says which hosts have problems, looked at every second.
  set_service_running_text(host_problems_text(*prepared->node));
  report_service_running();
  {
    ServiceReloads reloads([node = std::weak_ptr<Node>(prepared->node)] {
      if (auto held = node.lock()) (void)reload_node_for(*held, "the service manager");
    });
    while (!wait_for_stop_for(1s)) set_service_running_text(host_problems_text(*prepared->node));
  }
  report_service_stop_pending(15s);
  stop_prepared_node(*prepared, std::move(servers.console), std::move(servers.port));
  return {};
}

}  // namespace

Result<void> service_main(const fs::path& config, const std::optional<fs::path>& model, const NodeStarters& starters) {
  return run_service_node(config, model, starters, false);
}

Result<void> service_data_folder_main(const fs::path& folder, const NodeStarters& starters) {
  return run_service_node(folder / "node.db", std::nullopt, starters, true);
}

Result<void> start_service_mode(const std::string& service_name, const fs::path& config,
                                const std::optional<fs::path>& model, platform::ServiceManager& manager) {
  return service_dispatch(service_name, [config, model]() { return service_main(config, model); }, manager);
}

Result<void> start_service_data_folder(const std::string& service_name, const fs::path& folder,
                                       platform::ServiceManager& manager) {
  return service_dispatch(service_name, [folder]() { return service_data_folder_main(folder); }, manager);
}

}  // namespace qv::site
