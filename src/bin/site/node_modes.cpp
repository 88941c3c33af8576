/*
 * Carries a node from its configuration to its stop. Both run functions pass through prepare_node,
 * start_node, the starters, wait_for_stop and stop_prepared_node, and PreparedNode carries the
 * node, its log and the folder locks between them. Data-folder mode first opens the folder and
 * hands its lock on to prepare_node. An error up to start_node ends the mode, while a console or
 * program port that fails to start is logged and the node runs without it.
 */
#include "src/bin/site/node_modes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/process.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/console/console_server.hpp"
#include "qvserver/src/console/program_port.hpp"
#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/node/node_log.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"
#include "qvserver/src/service/stop_request.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "src/bin/site/common.hpp"

namespace qv::site {
namespace fs = std::filesystem;

namespace {

// One line or more, the last ended by a line feed; through the process's standard-error lines,
// so that under the service manager it never waits for the journal.
void print(std::string_view text) {
  // One line feed is cut because write_stderr_line adds its own; otherwise each message would be
  // followed by an empty line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  write_stderr_line(text);
}

// Follows the link Linux keeps to the running executable, so the answer depends neither on the
// working directory nor on how the program was called.
Result<fs::path> program_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ec.message()).wrap("finding the program's own folder"));
  if (!exe.has_parent_path()) return fail("the program has no folder");
  return exe.parent_path();
}

// The data folder's settings document, stored when the store has none yet; answers whether
// the folder counts as new.
Result<bool> settle_settings_document(const NodeStore& store, const fs::path& folder) {
  auto document = get_document(store, "settings");
  if (!document) return fail(std::move(document.error()));
  // A stored document wins: server.json isn't even read then, so editing that file after it was
  // taken in has no effect.
  if (*document) return false;
  const fs::path file = folder / "server.json";
  auto text = read_file_bytes_if_present(file);
  if (!text) return fail(Error(std::move(text.error())).wrap("reading " + file.string()));
  // A missing file is an empty optional, not an error, and this is the one path that answers true
  // for a new folder.
  if (!*text) {
    if (auto put = put_document(store, "settings", kDefaultNodeSettings); !put) return fail(std::move(put.error()));
    return true;
  }
  // Stored before the file is renamed, so a failed store leaves server.json in place for the next
  // start. If the rename fails instead, the next start finds the stored document and returns
  // before it reaches the file.
  if (auto put = put_document(store, "settings", **text); !put) return fail(std::move(put.error()));
  // An earlier import is never replaced; a failed rename changes nothing.
  const fs::path imported = folder / "server.json.imported";
  (void)::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, imported.c_str(), RENAME_NOREPLACE);
  print("The settings in " + file.string() + " were taken into the node's store.\n");
  return false;
}

// The stop of both console modes.
void stop_mode(PreparedNode& prepared, std::unique_ptr<Server> console, std::unique_ptr<Server> port) {
  print("stopping...\n");
  stop_prepared_node(prepared, std::move(console), std::move(port));
}

}  // namespace

// The console and the port were started with a reference to the node, so they are stopped and
// destroyed while it still exists; either may be null. The log is stopped after the node so that
// it is there during the drain, and the locks go last so that no other start gets the root while
// this node still uses it. Call it once per PreparedNode: it dereferences the node and the log,
// then empties them.
void stop_prepared_node(PreparedNode& prepared, std::unique_ptr<Server> console, std::unique_ptr<Server> port) {
  if (console) (void)stop_server(*console);
  console.reset();
  if (port) (void)stop_server(*port);
  port.reset();
  (void)stop_node(*prepared.node);
  stop_logger(*prepared.log);
  prepared.node.reset();
  prepared.log.reset();
  prepared.root_lock.reset();
  prepared.held_lock.reset();
}

void print_problem_line(std::string_view text) {
  write_stderr_line(text);
}

void collect_problem_line(ProblemLines& list, std::string_view text) {
  std::lock_guard lock(list.lock);
  list.lines.emplace_back(text);
}

NodeStarters program_starters() {
  // The console and the port share one sign-in table: a program's change of an administrator
  // ends that administrator's console sign-ins. Without a console the table stays empty.
  auto sessions = std::make_shared<ConsoleSessions>();
  // Each lambda holds its own shared pointer to the table, so the table lives as long as either
  // starter does, even after this function has returned.
  return NodeStarters{
      [sessions](Node& node, AdminSettings admin, std::shared_ptr<EventLog> log,
                 fs::path logs_folder) -> Result<std::unique_ptr<Server>> {
        return start_console(node, admin, std::move(log), logs_folder, sessions);
      },
      [sessions](Node& node, ApiSettings api, std::shared_ptr<EventLog> log,
                 fs::path logs_folder) -> Result<std::unique_ptr<Server>> {
        return start_program_port(node, api, std::move(log), logs_folder, sessions);
      },
  };
}

Result<PreparedNode> prepare_node(const fs::path& config, const std::optional<fs::path>& model, LogEcho echo,
                                  const LineSink& sink, std::shared_ptr<RootLock> held) {
  // 1.-3. The configuration and its problems.
  auto loaded = load_server_config(config);
  if (!loaded) {
    // The details go to the sink line by line, which is why the returned error only points to
    // them.
    for (const auto& p : loaded.error()) sink(problem_display(p));
    return fail(config.string() + " can't be used; see above");
  }
  NodeSettings settings = std::move(*loaded);
  auto root_lock = lock_server_root(settings.server_root, held);
  if (!root_lock) return fail(std::move(root_lock.error()));
  // When the settings name the root whose lock was passed in, the same lock comes back and the
  // spare reference is dropped. Otherwise both are kept: root_lock for the server root and
  // held_lock for the data folder.
  if (held == *root_lock) held.reset();
  bool host_left_out = false;
  for (const auto& p : settings.problems) {
    sink(problem_display(p));
    // A problem of error severity in settings that did load doesn't end the start; it only adds
    // the closing line below.
    host_left_out = host_left_out || p.severity == Severity::error;
  }
  if (host_left_out) sink("starting without the hosts reported above");
  // Worked out while the settings are still here, as they are moved into the node later. It is
  // reported twice: to the sink now, and to the event log once that has been started.
  const auto shortfall = descriptor_shortfall(settings, platform::descriptor_limits().soft);
  if (shortfall) sink(problem_display(*shortfall));
  // 4.-6. The node ID and the event log.
  auto id = read_node_id(settings);
  if (!id) return fail(std::move(id.error()).wrap("the node ID"));
  auto log = start_logger(settings.logs, *id, echo);
  if (!log) return fail(std::move(log.error()).wrap("log folder " + settings.logs.folder.string()));
  if (echo == LogEcho::console) print("logs: " + settings.logs.folder.string() + "  (node " + *id + ")\n");
  // 7.-8. The model and the origins allowed to call it.
  std::shared_ptr<const ModelApi> model_api;
  // Loaded before the node is opened, so a model that can't be loaded ends the start before there
  // is a node or a reload thread. Without a folder model_api stays null, and the site handlers get
  // no model.
  if (model) {
    auto loaded_model = load_model_api(*model);
    if (!loaded_model) return fail(std::move(loaded_model.error()));
    model_api = std::move(*loaded_model);
  }
  auto origins = allowed_origins();
  // 9.-11. The node, then its reload thread.
  if (shortfall) log_node_event(**log, LogLevel::warn, "node.descriptors", shortfall->message);
  report_file_trouble_to(*log);
  auto node = open_node_store(std::move(settings), *log);
  // This hook and the handler factory are set before spawn_reload_thread; set afterwards, they
  // could be assigned while the new thread reads them.
  node->start_cut_short = [] { return stop_requested(); };
  install_site_handler_maker(*node, std::move(origins), std::move(model_api));
  spawn_reload_thread(node);
  return PreparedNode{std::move(node), std::move(*log), std::move(*root_lock), std::move(held)};
}

void install_site_handler_maker(Node& node, std::vector<std::string> origins, std::shared_ptr<const ModelApi> model) {
  // The factory owns the maker, so the origins and the model last as long as the node keeps it.
  // Each handler made from it copies the origins but shares the one loaded model.
  node.host_handler_factory = [maker = SiteHandlerMaker{std::move(origins), std::move(model)}](
                                  const HostSettings& host) { return make_site_handler(maker, host); };
}

Result<std::shared_ptr<RouteHandler>> make_site_handler(const SiteHandlerMaker& maker, const HostSettings& host) {
  auto files = static_files_for_host(host.root, host.default_document, host.landings);
  if (!files) return fail(std::move(files.error()).wrap("root " + host.root.string()));
  return std::make_shared<SiteHandler>(std::move(*files), maker.origins, maker.model);
}

// Null means either that no console is configured or that it failed; only the failure leaves an
// event in the log. Callers carry on in both cases.
std::unique_ptr<Server> start_node_console(Node& node, std::shared_ptr<EventLog> log, const ConsoleStarter& starter) {
  if (!node.settings.admin) return nullptr;
  auto started = starter(node, *node.settings.admin, log, node.settings.logs.folder);
  if (started) return std::move(*started);
  log_node_event(*log, LogLevel::error, "console.failed",
                 "the administration console didn't start: " + started.error().one_line(), "admin");
  return nullptr;
}

std::unique_ptr<Server> start_data_folder_console(Node& node, std::shared_ptr<EventLog> log,
                                                  const AdminSettings& admin, const ConsoleStarter& starter) {
  std::optional<Error> last;
  // Eleven attempts at most: the configured ports, then ten raises. Each failure replaces the last
  // error, so the final message gives the reason of the last attempt only.
  for (std::uint16_t attempt = 0; attempt <= 10; ++attempt) {
    // Every attempt starts from a fresh copy, so raises don't add up: for port 8080, attempt 3
    // tries 8083, not 8086.
    AdminSettings tried = admin;
    tried.listen = ports_raised(admin.listen, attempt);
    auto started = starter(node, std::move(tried), log, node.settings.logs.folder);
    if (!started) {
      last = std::move(started.error());
      continue;
    }
    // The listen list may be empty, and front() needs an element.
    if (attempt > 0 && !admin.listen.empty())
      print("The usual admin port, " + std::to_string(admin.listen.front().port) +
            ", is in use on this machine, so another is used.\n");
    // Prints the addresses the server reports as bound, not the configured ones, since the ports
    // may have been raised.
    for (const auto& endpoint : bound_addresses(**started))
      print("Server administration: " + localhost_text(scheme_text(endpoint)) + "\n");
    return std::move(*started);
  }
  const std::string text = last ? last->one_line() : "no address";
  log_node_event(*log, LogLevel::error, "console.failed", "the administration console didn't start: " + text,
                 "admin");
  print("Server administration could not start: " + text + "\n");
  return nullptr;
}

std::unique_ptr<Server> start_node_program_port(Node& node, std::shared_ptr<EventLog> log, bool search,
                                                const ProgramPortStarter& starter) {
  if (!node.settings.api) return nullptr;
  const ApiSettings& api = *node.settings.api;
  std::optional<Error> last;
  // Without search the bound is 0 and the loop runs once. With it, port 8090 is followed by 8089
  // down to 8080. The console searches upwards, so the two searches move apart when this port lies
  // below the console's.
  for (std::uint16_t attempt = 0; attempt <= (search ? 10 : 0); ++attempt) {
    ApiSettings tried = api;
    tried.listen = ports_lowered(api.listen, attempt);
    auto started = starter(node, std::move(tried), log, node.settings.logs.folder);
    if (started) return std::move(*started);
    last = std::move(started.error());
  }
  log_node_event(*log, LogLevel::error, "api.failed",
                 "the port for programs didn't start: " + (last ? last->one_line() : std::string("no address")),
                 "api");
  return nullptr;
}

Result<void> run_config_console(const fs::path& config, const std::optional<fs::path>& model,
                                const NodeStarters& starters) {
  // Installed before the node is prepared, because the node's start_cut_short hook asks
  // stop_requested.
  install_stop_signal();
  auto prepared = prepare_node(config, model, LogEcho::console, print_problem_line);
  if (!prepared) return fail(std::move(prepared.error()));
  if (auto started = start_node(*prepared->node); !started) return fail(std::move(started.error()));
  auto console = start_node_console(*prepared->node, prepared->log, starters.console);
  // No search here: a configuration file's port is used as written or not at all.
  auto port = start_node_program_port(*prepared->node, prepared->log, false, starters.program_port);
  wait_for_stop();
  stop_mode(*prepared, std::move(console), std::move(port));
  return {};
}

Result<fs::path> data_folder_path(const std::optional<fs::path>& given) {
  if (given) return *given;
  // Presence is tested apart from reading, so a variable that is set but can't be read is an error
  // rather than a silent fall to the folder beside the program.
  if (env_present("QV_DATA")) {
    auto value = env_var("QV_DATA");
    if (!value) return fail(std::move(value.error()));
    return fs::path(*value);
  }
  auto own = program_folder();
  if (!own) return fail(std::move(own.error()));
  return *own / "data";
}

Result<OpenedDataFolder> open_data_folder(const fs::path& folder) {
  OpenedDataFolder opened;
  auto locked = lock_data_folder(folder);
  if (!locked) return fail(std::move(locked.error()));
  // Kept in the result, so the folder stays locked between this function and prepare_node; every
  // early return releases it again.
  opened.lock = std::move(*locked);
  opened.db = folder / "node.db";
  // This store is local and gone when the function returns. Only its path is passed on, and
  // prepare_node reads the configuration from there.
  auto store = open_node_db(opened.db);
  if (!store) return fail(std::move(store.error()));
  auto is_new = settle_settings_document(*store, folder);
  if (!is_new) return fail(std::move(is_new.error()));
  print("QvServer " + std::string(kVersion) + "\n");
  print("Data folder: " + folder.string() + (*is_new ? " (new)" : "") + "\n");
  return opened;
}

DataFolderServers start_data_folder_servers(Node& node, const std::shared_ptr<FileLog>& log,
                                            const NodeStarters& starters) {
  DataFolderServers servers;
  // The console is tried first, and its failure doesn't keep the port for programs from starting.
  if (node.settings.admin)
    servers.console = start_data_folder_console(node, log, *node.settings.admin, starters.console);
  servers.port = start_node_program_port(node, log, true, starters.program_port);
  if (servers.port)
    for (const auto& endpoint : bound_addresses(*servers.port))
      print("For programs: " + localhost_text(scheme_text(endpoint)) +
            "   (with a token, made in Server administration)\n");
  // The count serves only the line printed below; a status list that fails counts as 0.
  const auto status = host_status_list(node);
  const std::size_t sites = status ? (*status)["hosts"].size() : 0;
  if (sites == 0) {
    print("No sites yet: add them in Server administration.\n");
  } else if (sites == 1) {
    print("Serving 1 site.\n");
  } else {
    print("Serving " + std::to_string(sites) + " sites.\n");
  }
  return servers;
}

// Uses the same prepare_node as the configuration file mode, with the store's path as the
// configuration, no model and no console echo. The folder's lock is moved in, so that a root equal
// to the data folder is recognised as already held by this process.
Result<void> run_data_folder(const std::optional<fs::path>& given, const NodeStarters& starters) {
  // 1.-7. The folder, its store and its settings document.
  auto folder = data_folder_path(given);
  if (!folder) return fail(std::move(folder.error()));
  auto opened = open_data_folder(*folder);
  if (!opened) return fail(std::move(opened.error()));
  install_stop_signal();
  // 8.-9. The node.
  auto prepared =
      prepare_node(opened->db, std::nullopt, LogEcho::none, print_problem_line, std::move(opened->lock));
  if (!prepared) return fail(std::move(prepared.error()));
  if (auto started = start_node(*prepared->node); !started) return fail(std::move(started.error()));
  // 10.-13. The console, the port for programs and the site count.
  DataFolderServers servers = start_data_folder_servers(*prepared->node, prepared->log, starters);
  print("Press Ctrl+C to stop.\n");
  // 14.-15.
  wait_for_stop();
  // Both servers are moved out, so they are destroyed inside the stop, before the node, and not
  // when servers goes out of scope.
  stop_mode(*prepared, std::move(servers.console), std::move(servers.port));
  return {};
}

}  // namespace qv::site
