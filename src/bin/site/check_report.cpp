#include "src/bin/site/check_report.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "qvserver/src/config/node_settings.hpp"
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

}  // namespace

CheckOutcome check_configuration(const std::string& path) {
  CheckOutcome out;
  // Run by hand, --check may lack the service's environment: an unset variable says so.
  auto loaded = load_server_config(path, UnsetSecret::service_error);
  if (!loaded) {
    for (const auto& p : loaded.error()) out.report += problem_display(p) + "\n";
    out.report += "\nserver.json can't be used; nothing would start.\n";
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
    if (host.worker)
      if (auto missing = program_not_found(host.worker->settings.program, path)) problems.push_back(std::move(*missing));
    if (host.program)
      if (auto missing = program_not_found(*host.program, host.config_file.string()))
        problems.push_back(std::move(*missing));
  }
  if (auto shortfall = descriptor_shortfall(s, platform::descriptor_limits().hard))
    problems.push_back(std::move(*shortfall));
  std::size_t errors = 0;
  for (const auto& p : problems) {
    out.report += problem_display(p) + "\n";
    if (p.severity == Severity::error) ++errors;
  }
  out.report += "\nnode " + s.node_name + ", root " + s.server_root.string() + "\n";
  out.report += "acme: " + s.acme.directory + "   logs: " + s.logs.folder.string() + "\n";
  for (const HostSettings* host : ready)
    out.report += "  host " + padded(host->name) + " " + join(host->domains, ", ") + "  [" +
                  join(address_urls(host->http, host->https), " ") + "]" + (host->is_default ? "  (default)" : "") +
                  "\n";
  for (const auto& name : s.inactive) out.report += "  host " + padded(name) + " inactive\n";
  out.report += "\n" + std::to_string(ready.size()) + " host(s) ready, " + std::to_string(errors) +
                " error(s), " + std::to_string(problems.size() - errors) + " warning(s).\n";
  out.status = errors > 0 ? 1 : 0;
  return out;
}

int check_report(const std::string& path) {
  const auto outcome = check_configuration(path);
  std::fwrite(outcome.report.data(), 1, outcome.report.size(), stdout);
  std::fflush(stdout);
  return outcome.status;
}

}  // namespace qv::site
