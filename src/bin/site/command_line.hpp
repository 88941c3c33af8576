// The server program's command line: the parsed options, the combination checks, and the
// entry that dispatches to exactly one mode or one-shot command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv::site {

// Every value is the argument exactly as typed; nothing is set at the start.
struct CommandLine {
  std::optional<std::string> check;
  std::optional<std::string> config;
  std::optional<std::string> model;
  std::optional<std::string> service_name;
  std::optional<std::string> admin_password;
  std::optional<std::string> add_user;
  std::optional<std::string> add_site_admin;
  std::optional<std::string> add_node_admin;
  std::optional<std::string> data;
  std::optional<std::string> export_file;
  std::optional<std::string> import_file;
  std::optional<std::string> add_api_token;
  std::optional<std::string> name;
  std::optional<std::string> roles;
  std::optional<std::string> tenant;
  bool service = false;
  bool to_store = false;
  bool list_sites = false;
};

struct UsageError {
  std::string message;
};

// Whether any argument is exactly "-h" or "--help".
bool asks_for_help(const std::vector<std::string>& args);

// Left to right: an option with a value takes the next argument whatever it is; a repeated
// option replaces its value; anything else is "unknown option {}".
std::expected<CommandLine, UsageError> parse_command_line(const std::vector<std::string>& args);

// Without --config, with --data and a command that names the node: the configuration path in
// the data folder (node.db holding settings, else server.json when present, else node.db).
void settle_data_folder_config(CommandLine& line);

// The first combination that makes no sense, in the fixed order of the checks.
std::optional<UsageError> check_combinations(const CommandLine& line);

// The whole program: help, parsing, checks, dispatch; answers the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace qv::site
