// Equality of validated settings, which decides what a reload restarts.
#include <algorithm>

#include "qvserver/src/config/host_settings.hpp"

namespace qv {

namespace fs = std::filesystem;

// Splits a path for comparison by its text alone, without looking at the disk: "/srv/./www/" gives
// "/", "srv" and "www". Links aren't followed and ".." is kept as a component.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto s = c.string();
    if (s.empty() || s == ".") continue;
    // A root separator is kept only as the first component. After a drive name it is dropped, so
    // "C:/x" on Windows gives "C:" and "x".
    if (s == "/" && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

namespace {

std::vector<std::string> components(const fs::path& p) { return path_components(p); }

// The spec's key, which tells where the command was written, is left out, so moving the same
// program from routes[0] to routes[1] makes no difference.
bool program_eq(const ProgramSpec& a, const ProgramSpec& b) {
  return a.command == b.command && a.args == b.args && path_eq(a.cwd, b.cwd);
}

// Order counts: the same networks listed in another order are a change.
bool network_list_eq(const std::vector<IpNetwork>& a, const std::vector<IpNetwork>& b) { return a == b; }

bool resource_eq(const Resource& a, const Resource& b) {
  // Both must hold the same alternative before the std::get calls below, which throw on a
  // mismatch.
  if (a.index() != b.index()) return false;
  if (const auto* f = std::get_if<FileResource>(&a)) {
    const auto& g = std::get<FileResource>(b);
    return path_eq(f->file, g.file) && f->type == g.type;
  }
  if (const auto* f = std::get_if<FunctionResource>(&a)) return f->adapter == std::get<FunctionResource>(b).adapter;
  const auto& x = std::get<Definition>(a);
  const auto& y = std::get<Definition>(b);
  if (x.index() != y.index()) return false;
  return std::visit(
      [&](const auto& p) {
        const auto& q = std::get<std::decay_t<decltype(p)>>(y);
        // The definitions are held through pointers. Equal pointers, two nulls included, settle it
        // at once; otherwise both must be set and their contents are compared, so that a
        // definition loaded anew with the same content counts as unchanged.
        return p == q || (p && q && *p == *q);
      },
      x);
}

}  // namespace

bool path_eq(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Compares whole components, so "/srv/www2" is not within "/srv/www", as a plain text prefix would
// claim. A path is within itself. The size test must come first, because std::equal reads as many
// components from inner as outer has.
bool path_within(const fs::path& inner, const fs::path& outer) {
  const auto i = components(inner);
  const auto o = components(outer);
  return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

// Goes through the settings group by group and returns false at the first difference. A field
// added to HostSettings must be compared here as well, or a reload that changes just that field
// takes the host as unchanged.
bool host_settings_eq(const HostSettings& a, const HostSettings& b) {
  if (a.name != b.name || !path_eq(a.root, b.root) || !path_eq(a.config_file, b.config_file) ||
      a.description != b.description || a.domains != b.domains || a.http != b.http || a.https != b.https) {
    return false;
  }
  if (a.certificate.kind != b.certificate.kind) return false;
  // The paths count only when the certificate comes from files; for another kind an equal kind is
  // enough.
  if (a.certificate.kind == HostCertificate::Kind::files &&
      (!path_eq(a.certificate.cert, b.certificate.cert) || !path_eq(a.certificate.key, b.certificate.key))) {
    return false;
  }
  const auto& la = a.limits;
  const auto& lb = b.limits;
  if (a.redirect_http != b.redirect_http || a.hsts != b.hsts || a.is_default != b.is_default ||
      a.workers != b.workers || a.queue != b.queue || a.connections != b.connections ||
      a.requests_per_minute != b.requests_per_minute || la.max_head != lb.max_head ||
      la.max_body != lb.max_body || la.max_headers != lb.max_headers || la.max_target != lb.max_target ||
      la.idle_timeout != lb.idle_timeout || la.request_timeout != lb.request_timeout ||
      a.default_document != b.default_document || a.headers != b.headers) {
    return false;
  }
  // With both end iterators given, std::equal also requires equal lengths. The rules are compared
  // in order, so swapping two of them is a change.
  if (!std::equal(a.access.begin(), a.access.end(), b.access.begin(), b.access.end(),
                  [](const AccessRule& x, const AccessRule& y) {
                    return x.path == y.path && network_list_eq(x.lists.allow, y.lists.allow) &&
                           network_list_eq(x.lists.deny, y.lists.deny);
                  })) {
    return false;
  }
  if (!std::equal(a.cache.begin(), a.cache.end(), b.cache.begin(), b.cache.end(),
                  [](const CacheRule& x, const CacheRule& y) {
                    return x.path == y.path && x.type == y.type && x.max_age == y.max_age &&
                           x.immutable == y.immutable;
                  })) {
    return false;
  }
  if (a.client.name_space != b.client.name_space || a.client.start_panel != b.client.start_panel ||
      a.client.tenant != b.client.tenant) {
    return false;
  }
  // Once both are known to be set or both empty, testing a alone is enough to dereference the two.
  if (a.memberships.has_value() != b.memberships.has_value()) return false;
  if (a.memberships) {
    const auto& x = *a.memberships;
    const auto& y = *b.memberships;
    if (x.account_roles != y.account_roles || x.proxy_roles != y.proxy_roles ||
        x.any_organization != y.any_organization || x.domain_organizations != y.domain_organizations) {
      return false;
    }
  }
  if (!std::equal(a.landings.begin(), a.landings.end(), b.landings.begin(), b.landings.end(),
                  [](const auto& x, const auto& y) { return x.first == y.first && path_eq(x.second, y.second); })) {
    return false;
  }
  if (a.page_paths != b.page_paths) return false;
  if (!std::equal(a.resources.begin(), a.resources.end(), b.resources.begin(), b.resources.end(),
                  [](const auto& x, const auto& y) { return x.first == y.first && resource_eq(x.second, y.second); })) {
    return false;
  }
  if (!std::equal(a.proxy_routes.begin(), a.proxy_routes.end(), b.proxy_routes.begin(), b.proxy_routes.end(),
                  [](const ProxyRoute& x, const ProxyRoute& y) {
                    return x.path == y.path && x.upstream == y.upstream && x.timeout == y.timeout;
                  })) {
    return false;
  }
  // The has_value test on the left guards the dereference of b.program on the right.
  if (a.program.has_value() != b.program.has_value() || (a.program && !program_eq(*a.program, *b.program))) {
    return false;
  }
  if (a.worker.has_value() != b.worker.has_value()) return false;
  // The catalog is part of the comparison, so a change in its list of functions makes the hosts
  // differ even when the worker's program and timeout are the same.
  if (a.worker && (!program_eq(a.worker->settings.program, b.worker->settings.program) ||
                   a.worker->settings.timeout != b.worker->settings.timeout || a.worker->catalog != b.worker->catalog)) {
    return false;
  }
  // The whole connection, TLS choice and CA file included, so that a reload applies it.
  if (a.connection.has_value() != b.connection.has_value() ||
      (a.connection && !same_connection(*a.connection, *b.connection))) {
    return false;
  }
  return a.data == b.data && a.accounts == b.accounts;
}

}  // namespace qv
