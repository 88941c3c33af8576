#include "src/bin/site/check_report.hpp"

#include <cstdio>
#include <optional>
#include <vector>

#include "qvserver/src/config/node_settings.hpp"
#include "qvserver/src/tls/tls_config.hpp"
#include "src/bin/site/common.hpp"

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
  }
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
