// The node modes of the server program: a node run from a configuration file (--config) or
// from a data folder (--data, or no argument at all). Both prepare the one shared node, start
// it, start the administration console and the port for programs, wait for the stop request,
// and stop everything in a fixed order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/conn/server.hpp"
#include "qvserver/src/lib/event_log.hpp"
#include "qvserver/src/node/node.hpp"
#include "src/bin/site/model_api.hpp"
#include "src/bin/site/root_lock.hpp"

namespace qv::site {

// The program's version text.
inline constexpr std::string_view kVersion = "0.2.0";

// The settings stored for a data folder that has none yet (62 characters).
inline constexpr std::string_view kDefaultNodeSettings =
    "{\n  \"schema\": 1,\n  \"admin\": { \"plain\": true },\n  \"hosts\": []\n}";

// Takes one problem line (without its line feed).
using LineSink = std::function<void(std::string_view)>;

// The line and a line feed on standard error.
void print_problem_line(std::string_view text);

// The lines a service collects while it starts, to write them out later.
struct ProblemLines {
  std::mutex lock;
  std::vector<std::string> lines;
};
// Appends a copy of the line.
void collect_problem_line(ProblemLines& list, std::string_view text);

// Starts the administration console, or the port for programs, on the listen addresses given.
using ConsoleStarter = std::function<Result<std::unique_ptr<Server>>(
    Node& node, AdminSettings admin, std::shared_ptr<EventLog> log, std::filesystem::path logs_folder)>;
using ProgramPortStarter = std::function<Result<std::unique_ptr<Server>>(
    Node& node, ApiSettings api, std::shared_ptr<EventLog> log, std::filesystem::path logs_folder)>;

// What a node mode starts beside the node.
struct NodeStarters {
  ConsoleStarter console;
  ProgramPortStarter program_port;
};
// The starters of this build: the console (`start_console`) and the port for programs
// (`start_program_port`), over one sign-in table.
NodeStarters program_starters();

struct PreparedNode {
  std::shared_ptr<Node> node;
  std::shared_ptr<FileLog> log;
  std::shared_ptr<RootLock> root_lock;  // held until the node has stopped
  std::shared_ptr<RootLock> held_lock;  // the data folder's, when its settings name another root
};

// Reads and checks the configuration, takes the lock of the server root it names (so a second
// start on that root fails at once; `held` is used when it is that root's already), reports
// every problem line to `sink`, makes the node ID, starts the event log with `echo`, loads the
// optional model and builds the node with its site-handler maker. With the console's echo it
// prints the log folder's line too.
Result<PreparedNode> prepare_node(const std::filesystem::path& config,
                                  const std::optional<std::filesystem::path>& model, LogEcho echo,
                                  const LineSink& sink, std::shared_ptr<RootLock> held = nullptr);

// What the node's host handler factory holds in node modes.
struct SiteHandlerMaker {
  std::vector<std::string> origins;
  std::shared_ptr<const ModelApi> model;
};
void install_site_handler_maker(Node& node, std::vector<std::string> origins, std::shared_ptr<const ModelApi> model);
// A host's static files with the model API's front door; "root {}" over the failure.
Result<std::shared_ptr<RouteHandler>> make_site_handler(const SiteHandlerMaker& maker, const HostSettings& host);

// The console of --config mode: one attempt; "console.failed" when it fails.
std::unique_ptr<Server> start_node_console(Node& node, std::shared_ptr<EventLog> log, const ConsoleStarter& starter);
// The console of a data folder: the configured ports, then each raised by 1 to 10.
std::unique_ptr<Server> start_data_folder_console(Node& node, std::shared_ptr<EventLog> log,
                                                  const AdminSettings& admin, const ConsoleStarter& starter);
// The port for programs: the configured ports, and with `search` each lowered by 1 to 10.
std::unique_ptr<Server> start_node_program_port(Node& node, std::shared_ptr<EventLog> log, bool search,
                                                const ProgramPortStarter& starter);

// The stop of every node mode: the console, then the port for programs, then the node with its
// drain, then the log, and last the root's lock.
void stop_prepared_node(PreparedNode& prepared, std::unique_ptr<Server> console, std::unique_ptr<Server> port);

// QvServer --config <file> [--model <folder>]: 0 once stopped, or the error that ended it.
Result<void> run_config_console(const std::filesystem::path& config, const std::optional<std::filesystem::path>& model,
                                const NodeStarters& starters = program_starters());

// The data folder: the one given, else QV_DATA's, else "data" beside the program.
Result<std::filesystem::path> data_folder_path(const std::optional<std::filesystem::path>& given);

// Makes the data folder and takes its lock (a folder a server runs from is refused before
// anything in it is touched), opens its store and stores its settings document when it has
// none (taking in server.json when there is one), then prints the version and the "Data
// folder:" line; answers the store's path, node.db, and the held lock.
struct OpenedDataFolder {
  std::filesystem::path db;
  std::shared_ptr<RootLock> lock;
};
Result<OpenedDataFolder> open_data_folder(const std::filesystem::path& folder);

// A data folder's servers beside its node: the console on the first free port of its ports
// raised by 0 to 10 and the port for programs searching downwards, each address printed, then
// the site count.
struct DataFolderServers {
  std::unique_ptr<Server> console;
  std::unique_ptr<Server> port;
};
DataFolderServers start_data_folder_servers(Node& node, const std::shared_ptr<FileLog>& log,
                                            const NodeStarters& starters);

// QvServer --data <folder>, or no argument: the data folder's node.
Result<void> run_data_folder(const std::optional<std::filesystem::path>& folder,
                             const NodeStarters& starters = program_starters());

}  // namespace qv::site
