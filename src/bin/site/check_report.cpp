#include "src/bin/site/check_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/config/secret_ref.hpp"
#include "qvserver/src/pg/quoted_text.hpp"
#include "qvserver/src/supervisor/supervisor.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include "src/bin/site/common.hpp"

extern char** environ;

namespace qv::site {
namespace {

// Left-aligned in 16 characters; a longer name is kept whole.
std::string padded(const std::string& name) {
  std::size_t chars = 0;
  for (const unsigned char c : name) chars += (c & 0xC0) != 0x80;
  return chars >= 16 ? name : name + std::string(16 - chars, ' ');
}

// The start's refusal of a host's certificate files, as an error of its host.json; none when
// the host has no HTTPS address or no certificate files, or the start can use them.
std::optional<Problem> certificate_refusal(const HostSettings& host) {
  if (host.https.empty() || host.certificate.kind != HostCertificate::Kind::files) return std::nullopt;
  auto loaded = load_certificate_files(host.certificate.cert, host.certificate.key);
  if (loaded) return std::nullopt;
  return Problem{Severity::error, host.config_file.string(), "certificate", loaded.error().one_line()};
}

// A program named without a folder that the start wouldn't find: an error naming the folders
// looked in. The start itself keeps the name as written, since a service's PATH may differ from
// the one --check runs with.
std::optional<Problem> program_not_found(const ProgramSpec& program, const std::string& file) {
  if (program.command.find_first_of("/\\") != std::string::npos) return std::nullopt;
  const auto environment = child_environment(environ);
  const std::string_view path = platform::path_of_environment(environment);
  if (platform::find_command(program.command, path, program.cwd)) return std::nullopt;
  std::vector<std::string> searched;
  for (const auto& folder : platform::command_folders(path, program.cwd)) searched.push_back(folder.string());
  return Problem{Severity::error, file, program.key,
                 "program " + quote_text(program.command) + " isn't found on the PATH searched: " + join(searched, ":")};
}

// What `env` given these arguments runs, as env reads them: its options (-u and -C with their
// values) and NAME=VALUE arguments go first, "--" ends them. The index of the program's
// argument, the folder env changes to (-C), and the PATH it sets; none when it runs nothing or
// its arguments are split from one text (-S).
struct EnvRuns {
  std::size_t index = 0;
  std::optional<std::string> chdir;
  std::optional<std::string> path;
};

std::optional<EnvRuns> program_env_runs(const std::vector<std::string>& args) {
  EnvRuns runs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 >= args.size()) return std::nullopt;
      runs.index = i + 1;
      return runs;
    }
    const bool short_options = a.starts_with("-") && !a.starts_with("--");
    if (a.starts_with("--split-string") || (short_options && a.find('S') != std::string::npos)) return std::nullopt;
    if (a == "-C" || a == "--chdir") {
      if (++i < args.size()) runs.chdir = args[i];
      continue;
    }
    if (a.starts_with("--chdir=")) {
      runs.chdir = a.substr(8);
      continue;
    }
    if (a == "-u" || a == "--unset") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;  // -i, -, -0, -uNAME, --unset=NAME, --ignore-environment
    if (a.find('=') != std::string::npos) {
      if (a.starts_with("PATH=")) runs.path = a.substr(5);
      continue;
    }
    runs.index = i;
    return runs;
  }
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

// The program a worker or back end started through `env` runs, when env wouldn't find it: a
// name with a relative folder counted from the working folder (and env's -C), a bare one on
// the PATH env runs it with.
std::optional<Problem> program_env_doesnt_find(const ProgramSpec& program, const std::string& file) {
  if (std::filesystem::path(program.command).filename() != "env") return std::nullopt;
  const auto runs = program_env_runs(program.args);
  if (!runs) return std::nullopt;
  const std::string& name = program.args[runs->index];
  std::string key = program.key;
  if (key.ends_with("command")) key.replace(key.size() - 7, 7, "args[" + std::to_string(runs->index) + "]");
  const std::filesystem::path folder = runs->chdir ? program.cwd / *runs->chdir : program.cwd;
  const std::string run_by = "program " + quote_text(name) + " (run by " + program.command + ")";
  // A program named with its whole path is used as given, as a command so named is.
  if (name.starts_with('/')) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    const std::filesystem::path found = folder / name;
    if (is_executable_file(found)) return std::nullopt;
    return Problem{Severity::error, file, key, run_by + " isn't found: " + found.lexically_normal().string()};
  }
  const auto environment = child_environment(environ);
  const std::string path(runs->path ? std::string_view(*runs->path) : platform::path_of_environment(environment));
  std::vector<std::string> searched;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find(':', at), path.size());
    const std::string entry = path.substr(at, end - at);
    at = end + 1;
    const std::filesystem::path dir = entry.empty() ? folder : folder / entry;
    if (is_executable_file(dir / name)) return std::nullopt;
    searched.push_back(dir.lexically_normal().string());
  }
  return Problem{Severity::error, file, key, run_by + " isn't found on the PATH searched: " + join(searched, ":")};
}

}  // namespace

CheckOutcome check_configuration(const std::string& path) {
  CheckOutcome out;
  // Run by hand, --check may lack the service's environment: an unset variable says so, and the
  // rest is checked as if it were set.
  auto loaded = load_server_config(path, UnsetSecret::service_error);
  if (!loaded) {
    for (const auto& p : loaded.error()) out.report += problem_display(p) + "\n";
    out.report += "\n" + path + " can't be used; nothing would start.\n";
    out.status = 2;
    return out;
  }
  const NodeSettings& s = *loaded;
  // The certificate files are loaded as a start loads them: a host the start would refuse is
  // neither listed nor ready.
  std::vector<Problem> problems = s.problems;
  std::vector<const HostSettings*> ready;
  for (const auto& host : s.hosts) {
    if (auto refused = certificate_refusal(host)) {
      problems.push_back(std::move(*refused));
    } else {
      ready.push_back(&host);
    }
    for (const auto& [program, file] :
         {std::pair{host.worker ? &host.worker->settings.program : nullptr, path},
          std::pair{host.program ? &*host.program : nullptr, host.config_file.string()}}) {
      if (program == nullptr) continue;
      if (auto missing = program_not_found(*program, file)) problems.push_back(std::move(*missing));
      if (auto missing = program_env_doesnt_find(*program, file)) problems.push_back(std::move(*missing));
    }
  }
  if (auto shortfall = descriptor_shortfall(s, platform::descriptor_limits().hard))
    problems.push_back(std::move(*shortfall));
  std::size_t errors = 0;
  std::size_t unset = 0;
  for (const auto& p : problems) {
    out.report += problem_display(p) + "\n";
    if (p.severity == Severity::error) ++errors;
    if (is_unset_secret_error(p)) ++unset;
  }
  out.report += "\nnode " + s.node_name + ", root " + s.server_root.string() + "\n";
  out.report += "acme: " + s.acme.directory + "   logs: " + s.logs.folder.string() + "\n";
  for (const HostSettings* host : ready)
    out.report += "  host " + padded(host->name) + " " + join(host->domains, ", ") + "  [" +
                  join(address_urls(host->http, host->https), " ") + "]" + (host->is_default ? "  (default)" : "") +
                  "\n";
  for (const auto& name : s.inactive) out.report += "  host " + padded(name) + " inactive\n";
  out.report += "\n" + path + ": " + std::to_string(ready.size()) + " host(s) ready, " + std::to_string(errors) +
                " error(s)" + (unset > 0 ? " (" + std::to_string(unset) + " a variable not set here)" : "") + ", " +
                std::to_string(problems.size() - errors) + " warning(s).\n";
  out.status = errors == 0 ? 0 : errors == unset ? kCheckOnlyUnsetVariables : 1;
  return out;
}

int check_report(const std::string& path) {
  const auto outcome = check_configuration(path);
  std::fwrite(outcome.report.data(), 1, outcome.report.size(), stdout);
  std::fflush(stdout);
  return outcome.status;
}

}  // namespace qv::site
