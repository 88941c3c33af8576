// The validated settings of one host, read from its host.json over the node's defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/socket.hpp"
#include "qvserver/src/config/addresses.hpp"
#include "qvserver/src/config/definition_files.hpp"
#include "qvserver/src/config/problem.hpp"
#include "qvserver/src/http/request_reader.hpp"
#include "qvserver/src/pipeline/middlewares.hpp"
#include "qvserver/src/proxy/proxy_route.hpp"

namespace qv {

// A program the node starts for a host: a worker, or the back end of a proxy route.
struct ProgramSpec {
  std::string command;
  std::vector<std::string> args;
  std::filesystem::path cwd;  // canonical
  std::string key{};          // where its command is written: "hosts[1].worker.command"
};

// A file the site's pages may fetch (sources "web" and "content").
struct FileResource {
  std::filesystem::path file;  // canonical, inside the host root
  std::string type;            // media type
};
// A function the site's pages may call.
struct FunctionResource {
  std::string adapter;
};
using Resource = std::variant<FileResource, Definition, FunctionResource>;

// The worker of a host's server.json entry, and its call deadline.
struct WorkerSettings {
  ProgramSpec program;
  std::chrono::seconds timeout{30};
};

struct HostWorker {
  WorkerSettings settings;
  std::vector<std::string> catalog;  // out-of-process native functions, in key order
};

struct HostCertificate {
  enum class Kind { none, acme, self_signed, files };
  Kind kind = Kind::none;
  std::filesystem::path cert;  // files only
  std::filesystem::path key;   // files only
};

struct ClientSettings {
  std::optional<std::string> name_space;  // the key `namespace`
  std::optional<std::string> start_panel;
  std::optional<std::int64_t> tenant;
};

struct MembershipSettings {
  std::vector<std::string> account_roles;
  std::vector<std::string> proxy_roles;
  std::map<std::string, std::vector<std::string>> any_organization;
  std::map<std::string, std::int64_t> domain_organizations;
};

// What every host inherits from server.json.
struct NodeDefaults {
  std::vector<platform::SocketAddress> http;
  std::vector<platform::SocketAddress> https;
  std::optional<std::uint32_t> requests_per_minute;
  RequestLimits limits;
  std::uint64_t workers = 32;
  std::uint64_t queue = 64;
  std::uint64_t connections = 16;
  bool hsts = false;
  bool public_acme = true;  // the node's ACME directory is the public authority's
};

struct HostSettings {
  std::string name;
  std::filesystem::path root;
  std::filesystem::path config_file;
  std::optional<std::string> description;
  std::vector<std::string> domains;
  std::vector<platform::SocketAddress> http;
  std::vector<platform::SocketAddress> https;
  HostCertificate certificate;
  bool redirect_http = false;
  bool hsts = false;
  bool is_default = false;
  std::uint64_t workers = 32;
  std::uint64_t queue = 64;
  std::uint64_t connections = 16;
  std::optional<std::uint32_t> requests_per_minute;
  RequestLimits limits;
  std::string default_document = "index.html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<AccessRule> access;
  std::vector<CacheRule> cache;
  ClientSettings client;
  std::optional<MembershipSettings> memberships;
  std::map<std::string, std::filesystem::path> landings;
  std::vector<std::string> page_paths;
  std::map<std::string, Resource> resources;
  std::vector<ProxyRoute> proxy_routes;
  std::optional<ProgramSpec> program;
  std::optional<HostWorker> worker;
  std::optional<ConnectionSettings> connection;
  bool data = false;
  bool accounts = true;
};

// <root>/private/config/host.json
std::filesystem::path host_json_path(const std::filesystem::path& root);

// True when the text contains a "/".
bool is_media_type(std::string_view text);

// Starts from `base`; each key of `section` in range replaces its value, one out of range is
// the error "{v} is outside {low}..{high}" under prefix.key.
struct LimitsSection;
RequestLimits overlay_limits(ProblemSink& sink, std::string_view prefix,
                             const std::optional<LimitsSection>& section, const RequestLimits& base);

// The error of a host with https addresses and no certificate, under the key "certificate".
inline constexpr std::string_view kHttpsNeedsCertificate = "https addresses need a certificate";

// Reads and checks <root>/private/config/host.json; nothing when the host can't be loaded
// (its problems, ending with "host \"{name}\" not loaded", are in `problems`). `unset_secret`
// is what an unset variable of its secrets is (see UnsetSecret).
std::optional<HostSettings> load_host_config(const std::filesystem::path& root, std::string_view name,
                                             const NodeDefaults& defaults, bool allow_process,
                                             const std::optional<WorkerSettings>& worker,
                                             const std::filesystem::path& server_root,
                                             std::vector<Problem>& problems,
                                             UnsetSecret unset_secret = UnsetSecret::error);

// The routes and resources of a host.json: page-call paths and resources out; the proxy
// routes, the program slot and the worker catalog are filled in place.
struct RoutesAndResources {
  std::vector<std::string> page_paths;
  std::map<std::string, Resource> resources;
};
RoutesAndResources read_routes_and_resources(ProblemSink& sink, const std::filesystem::path& root,
                                             const Json* routes, const Json* resources,
                                             bool allow_process, std::vector<ProxyRoute>& proxy_routes,
                                             std::optional<ProgramSpec>& program,
                                             std::vector<std::string>& catalog);

std::optional<ProgramSpec> read_program(ProblemSink& sink, std::string_view key,
                                        const std::filesystem::path& root, const Json& value);

// Paths equal component by component: separators, "." components and a final separator make
// no difference; letter case does.
bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b);
// A path's components as path_within compares them: empty and "." ones left out.
std::vector<std::string> path_components(const std::filesystem::path& p);
// Whether `inner` is `outer` or lies below it, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Equal in every field; the database connection by `same_connection`.
bool host_settings_eq(const HostSettings& a, const HostSettings& b);

}  // namespace qv
