// The validated settings of a node, read from server.json (or the node store's settings
// document), with every host's own settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/lib/event_log.hpp"

namespace qv {

struct HostEntry;

// The staging directory of the default certificate authority, and its production directory.
inline constexpr std::string_view kAcmeStagingDirectory =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kAcmeProductionDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

struct AcmeSettings {
  std::string directory;
  std::filesystem::path state;
  std::optional<std::string> email;
  std::optional<std::filesystem::path> ca;
  std::chrono::seconds renew_check{12 * 3600};
};

struct AdminSettings {
  std::vector<platform::SocketAddress> listen;
  std::filesystem::path folder;
  std::chrono::seconds session{30 * 60};
  bool plain = false;
};

struct ApiSettings {
  std::vector<platform::SocketAddress> listen;
  std::filesystem::path folder;
  bool plain = false;
};

struct MailSettings {
  std::string server;
  std::string helo;
  std::string from;
  std::optional<std::string> username;
  std::optional<std::string> password;  // the resolved secret
  std::optional<std::filesystem::path> ca;
  std::uint32_t max_per_hour = 200;
  std::uint16_t port = 587;
};

struct NodeSettings {
  std::filesystem::path config_file;
  std::string node_name = "qvserver";
  std::uint64_t waiting_clients = 1024;  // the answers all hosts together may have waiting on their clients
  std::filesystem::path server_root;
  NodeDefaults defaults;
  AccessLists access;
  AcmeSettings acme;
  LogSettings logs;
  std::vector<HostSettings> hosts;
  std::vector<std::string> inactive;
  std::vector<std::string> rejected;
  std::optional<std::string> node_id;
  std::optional<AdminSettings> admin;
  std::optional<ApiSettings> api;
  std::optional<ConnectionSettings> provisioning;
  std::optional<ConnectionSettings> connection;
  std::optional<MailSettings> mail;
  std::vector<Problem> problems;  // warnings, and the problems of hosts left out
};

// The validated settings, or (when the node can't be configured) every problem, at least one
// of them an error. `unset_secret` is what an unset variable of a `${env:…}` secret is: an
// error for the server, which needs every secret; a warning for a command that uses none.
std::expected<NodeSettings, std::vector<Problem>> load_server_config(const std::filesystem::path& path,
                                                                     UnsetSecret unset_secret = UnsetSecret::error);

// "auto" aside, a node ID is 8 to 64 ASCII letters, digits and hyphens.
bool is_node_id(std::string_view id);

// The node's ID: the explicit `node.id`, else the ID kept in <server_root>/node-id, else a new
// random UUID written there (through a temporary file and a rename).
Result<std::string> read_node_id(const NodeSettings& settings);

// A host's name: 1 to 63 bytes of a-z, 0-9 and "-", neither beginning nor ending with "-".
bool is_host_entry_name(std::string_view name);

// One host entry of the merged host list, with the label its problems are reported under.
struct KeptHostEntry {
  std::string label;  // "hosts[2]", or "site \"x\" (added in Server administration)"
  std::string name;
  std::string root;
  bool allow_process = false;
  std::optional<Json> worker;
};

// The first stage of host loading: the file's entries and the node store's sites merged,
// names checked; inactive names go to `inactive`.
std::vector<KeptHostEntry> collect_host_entries(ProblemSink& sink, const std::vector<HostEntry>& hosts,
                                                const std::filesystem::path& server_root,
                                                std::vector<std::string>& inactive);

// The server's own folders that no host root may be, contain or lie inside.
struct OwnFolders {
  std::filesystem::path server_root;
  std::filesystem::path acme_state;
  std::filesystem::path logs;
};

// The second stage: each kept entry checked and loaded; the names of those left out go to
// `rejected`.
std::vector<HostSettings> load_hosts(ProblemSink& sink, const std::vector<KeptHostEntry>& entries,
                                     const OwnFolders& own, const NodeDefaults& defaults,
                                     std::vector<Problem>& problems, std::vector<std::string>& rejected);

// Reload comparisons.
bool mail_settings_eq(const MailSettings& a, const MailSettings& b);
bool settings_part_eq(const NodeSettings& a, const NodeSettings& b);  // the ACME parts
// The settings that only a node start applies: the node's name, the shared pool's size and
// queue, the per-client limit, the access lists, the ACME part, the logs and the mail section.
bool node_wide_settings_eq(const NodeSettings& a, const NodeSettings& b);

}  // namespace qv
