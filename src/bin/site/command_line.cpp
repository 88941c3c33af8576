/*
 * Turns the program's arguments into one action and an exit status. run_main drives fixed stages:
 * a help request is answered first, then the arguments are parsed into a CommandLine, a data
 * folder is translated into a settings path where a command needs one, and the combination is
 * checked. Only then does it dispatch to a command or start the node. Wrong usage gives status 2,
 * a failed command 1 and success 0, while --check answers its own status.
 */
#include "src/bin/site/command_line.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "qvserver/src/service/environment.hpp"
#include "qvserver/src/store/node_store.hpp"
#include "src/bin/site/admin_commands.hpp"
#include "src/bin/site/check_report.hpp"
#include "src/bin/site/common.hpp"
#include "src/bin/site/node_modes.hpp"
#include "src/bin/site/service_mode.hpp"
#include "src/bin/site/single_site.hpp"
#include "src/bin/site/store_commands.hpp"
#include "src/bin/site/usage.hpp"

namespace qv::site {
namespace fs = std::filesystem;

// Looks at every argument before any parsing, so help is shown even beside an unknown option, and
// also when the word stands where a value would.
bool asks_for_help(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

// Each option is a table row pairing its exact spelling with the member it fills, so a new option
// needs a row here and a field in CommandLine. Only spellings are checked; whether options fit
// together is left to check_combinations. A repeated option keeps its last value.
std::expected<CommandLine, UsageError> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  const std::pair<std::string_view, std::optional<std::string> CommandLine::*> valued[] = {
      {"--check", &CommandLine::check},
      {"--config", &CommandLine::config},
      {"--model", &CommandLine::model},
      {"--service-name", &CommandLine::service_name},
      {"--admin-password", &CommandLine::admin_password},
      {"--add-user", &CommandLine::add_user},
      {"--add-site-admin", &CommandLine::add_site_admin},
      {"--add-node-admin", &CommandLine::add_node_admin},
      {"--data", &CommandLine::data},
      {"--export", &CommandLine::export_file},
      {"--import", &CommandLine::import_file},
      {"--add-api-token", &CommandLine::add_api_token},
      {"--name", &CommandLine::name},
      {"--roles", &CommandLine::roles},
      {"--tenant", &CommandLine::tenant},
  };
  const std::pair<std::string_view, bool CommandLine::*> flags[] = {
      {"--service", &CommandLine::service},
      {"--to-store", &CommandLine::to_store},
      {"--list-sites", &CommandLine::list_sites},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    bool known = false;
    for (const auto& [option, member] : valued) {
      if (arg != option) continue;
      // Only a missing argument counts as no value. The next one is taken as it stands, even when
      // it starts with dashes: "--name --roles" sets the name to "--roles".
      if (i + 1 >= args.size()) return std::unexpected(UsageError{arg + " needs a value"});
      // `--check --data <folder>` reads as a check of the folder; the check takes its file.
      if (arg == "--check" && (args[i + 1] == "--data" || args[i + 1] == "--config"))
        return std::unexpected(
            UsageError{"--check takes a settings file (server.json or node.db): QvServer --check <folder>/node.db"});
      // Steps over the value so the outer loop doesn't read it as an option: with --check at index
      // 0, the value is index 1 and parsing goes on at 2.
      line.*member = args[++i];
      known = true;
      break;
    }
    if (known) continue;
    for (const auto& [option, member] : flags) {
      if (arg != option) continue;
      line.*member = true;
      known = true;
      break;
    }
    if (!known) return std::unexpected(UsageError{"unknown option " + arg});
  }
  return line;
}

// Must run before check_combinations, which tests whether a configuration is present. An explicit
// --config wins over the folder.
void settle_data_folder_config(CommandLine& line) {
  if (line.config || !line.data) return;
  // Limited to one-shot commands. If config were filled in for a plain --data start, run_main
  // would take its configuration branch and never reach run_data_folder or
  // start_service_data_folder.
  if (!(line.admin_password || line.add_user || line.add_site_admin || line.add_node_admin || line.export_file ||
        line.add_api_token || line.list_sites))
    return;
  const fs::path folder = *line.data;
  const fs::path db = folder / "node.db";
  std::error_code ec;
  // A node.db counts only when it holds a "settings" document, so a folder whose database lacks
  // one still uses its server.json.
  if (fs::is_regular_file(db, ec) && read_document_in_folder(db, "settings")) {
    line.config = db.string();
  } else if (fs::exists(folder / "server.json", ec)) {
    line.config = (folder / "server.json").string();
  } else {
    // With neither source usable the path is set all the same, so the failure comes from loading a
    // named file rather than as a complaint about a missing --config.
    line.config = db.string();
  }
}

// Gives the first conflict found, or nothing when the options fit. run_main relies on these rules
// to dispatch without testing combinations again.
std::optional<UsageError> check_combinations(const CommandLine& l) {
  const bool has_config = l.config.has_value();
  if (l.import_file && !l.data) return UsageError{"--import takes --data <folder>: the new node's data folder"};
  if ((l.export_file || l.to_store || l.add_api_token || l.list_sites) && !has_config)
    return UsageError{
        "--export, --to-store, --add-api-token and --list-sites need --config <server.json> or --data <folder>"};
  if (l.check) {
    if (has_config) return UsageError{"use --check or --config, not both"};
    if (l.service || l.model) return UsageError{"--check takes only the configuration file"};
  }
  // A data folder runs as a service too: --service and --service-name go with --data as well.
  const bool data_service = l.data && l.service;
  // "--data d --service" passes because data_service is true, while "--data d --service-name X"
  // without --service is refused here.
  if (!l.check && !has_config &&
      (l.add_user || l.add_site_admin || l.add_node_admin || l.admin_password || l.model ||
       ((l.service_name || l.service) && !data_service)))
    return UsageError{"these options need --config"};
  // Each option present adds 1, so the sum is 0, 1 or more; the rules below use both the "more
  // than one" and the "none" case.
  const int admins = int{l.add_user.has_value()} + int{l.add_site_admin.has_value()} + int{l.add_node_admin.has_value()};
  if (admins > 1) return UsageError{"use one of --add-user, --add-site-admin and --add-node-admin"};
  if (l.add_node_admin && l.name)
    return UsageError{"a node administrator has no name: --add-node-admin takes only its login"};
  if ((l.add_site_admin || l.add_node_admin) && (l.roles || l.tenant))
    return UsageError{"an administrator takes only --name: one role and no organization"};
  if (admins == 0 && (l.name || l.roles || l.tenant))
    return UsageError{"--name, --roles and --tenant go with --add-user"};
  // Covers only the case with a configuration; without one, the test for --config above has
  // already refused a lone --service-name.
  if (!l.check && has_config && l.service_name && !l.service) return UsageError{"--service-name needs --service"};
  return std::nullopt;
}

namespace {

// 0, or 1 after the error's report and, when there is one, a line of advice.
int finish(const Result<void>& result, std::string_view advice = {}) {
  if (result) return 0;
  // Results already printed go out before the error, so the two streams read in order when they
  // share a terminal or a log.
  std::fflush(stdout);
  std::string text = error_report(result.error());
  if (!advice.empty()) text += std::string(advice) + "\n";
  // Through the standard-error lines, which under the service manager never wait.
  if (text.ends_with('\n')) text.pop_back();
  write_stderr_line(text);
  return 1;
}

// For the starts whose failure carries advice: unpacks it and leaves the report to the overload
// above.
int finish(const std::expected<void, SiteStartFailure>& result) {
  if (result) return 0;
  return finish(fail(result.error().error), result.error().advice);
}

// Status 2 lets a script tell a mistyped command line from a command that ran and failed, which
// gives 1.
int usage_error(const UsageError& error) {
  const std::string text = error.message + "\n\n" + std::string(kUsage) + "\n";
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
  if (asks_for_help(args)) {
    std::fputs((std::string(kUsage) + "\n").c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  auto parsed = parse_command_line(args);
  if (!parsed) return usage_error(parsed.error());
  CommandLine line = std::move(*parsed);
  settle_data_folder_config(line);
  if (auto error = check_combinations(line)) return usage_error(*error);
  // A node of many sites holds a folder and a file for each; its children get the usual limit.
  (void)platform::raise_descriptor_limit();

  // Answered ahead of the other modes, and its status is returned unchanged because it has more
  // values than finish can give.
  if (line.check) return check_report(*line.check);
  if (line.data && line.import_file) return finish(import_store_command(*line.import_file, *line.data));
  // The one-shot commands come before the service and console starts, which are what remains when
  // none was asked for. A new command must be placed above those, or the node would start instead.
  if (line.config) {
    const fs::path config = *line.config;
    if (line.export_file) return finish(export_store_command(config, *line.export_file));
    if (line.to_store) return finish(to_store_command(config));
    if (line.add_api_token) return finish(add_api_token_command(config, *line.add_api_token));
    if (line.list_sites) return finish(list_sites_command(config));
    if (line.admin_password) return finish(admin_password_command(config, *line.admin_password));
    const AdminOptions options{line.name, line.roles, line.tenant};
    if (line.add_user) return finish(add_user_command(config, *line.add_user, options));
    if (line.add_site_admin) return finish(add_admin_command(config, *line.add_site_admin, options));
    // The leading colon makes the host part empty, which add_admin_command takes as a node
    // administrator: "ann" becomes ":ann".
    if (line.add_node_admin) return finish(add_admin_command(config, ":" + *line.add_node_admin, options));
    if (line.service) {
      std::optional<fs::path> model;
      if (line.model) model = *line.model;
      return finish(start_service_mode(line.service_name.value_or("QvServer"), config, model));
    }
    std::optional<fs::path> model;
    if (line.model) model = *line.model;
    return finish(run_config_console(config, model));
  }
  // Reached only without a configuration, so the folder itself is what gets started.
  if (line.data && line.service)
    return finish(start_service_data_folder(line.service_name.value_or("QvServer"), fs::path(*line.data)));
  if (line.data) return finish(run_data_folder(fs::path(*line.data)));
  // The environment variable selects the single-site mode only when there are no arguments at all,
  // so an explicit option is never overridden by it.
  if (args.empty() && env_present("SITE_ROOT")) return finish(run_single_site());
  return finish(run_data_folder(std::nullopt));
}

}  // namespace qv::site
