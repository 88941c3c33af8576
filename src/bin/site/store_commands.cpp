/*
 * Moves a node's settings between JSON files and its node.db store, carries them to another node
 * as an export file, and lists the node's sites. In the store the node's settings are the document
 * "settings", and each site's chosen settings are "site:" and the host's name. The export fills in
 * from the files what the store lacks, so it also works on a node whose settings were never moved.
 * Errors are returned, and the result is printed on standard output after the work is done.
 */
#include "src/bin/site/store_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <system_error>

#include "qvserver/src/store/node_store.hpp"
#include "qvserver/src/store/store_export.hpp"
#include "src/bin/site/common.hpp"
#include "src/bin/site/root_lock.hpp"

namespace qv::site {
namespace fs = std::filesystem;

namespace {

void print_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
}

fs::path old_site_file(const fs::path& server_root, const std::string& name) {
  return server_root / "site-settings" / (name + ".json");
}

// "server.json" becomes "server.json.imported": the extension gives way to "json.imported".
fs::path set_aside_name(const fs::path& file) {
  fs::path renamed = file;
  renamed.replace_extension("json.imported");
  return renamed;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  // An empty path has no canonical form and stands for the working folder. A path that can't be
  // resolved comes back as it was given.
  auto c = fs::canonical(p.empty() ? fs::path(".") : p, ec);
  return ec ? p : c;
}

std::string system_reason(const std::error_code& ec) {
  return ec.message();
}

}  // namespace

// The order protects the old file: the settings are copied into the store, loaded back from it,
// and only then is server.json renamed. An error at any earlier step leaves it under its own name.
Result<void> to_store_command(const fs::path& config) {
  std::error_code ec;
  if (!fs::is_regular_file(config, ec))
    return fail(config.string() + " isn't a file; the node's settings may already be in its store");
  auto loaded = load_settings_for_command(config);
  if (!loaded) return fail(unmovable_settings_error(config, loaded.error()));
  const NodeSettings& settings = *loaded;
  // Made absolute first, since a bare "server.json" has no parent path. Both folders are then made
  // canonical, so that a symbolic link or a "./" doesn't make the same folder look like two.
  const fs::path config_folder = canonical_or_self(fs::absolute(config, ec).parent_path());
  if (config_folder != canonical_or_self(settings.server_root))
    return fail("the settings are moved only when server.json is in the node's own folder (" +
                settings.server_root.string() + "), since its paths are relative to where it is");

  const fs::path db_path = settings.server_root / "node.db";
  auto store = open_node_db(db_path);
  if (!store) return fail(std::move(store.error()));
  auto existing = get_document(*store, "settings");
  if (!existing) return fail(std::move(existing.error()));
  // The outer result says whether the store could be read, the inner one whether the document is
  // there. Settings already in the store are never overwritten.
  if (*existing) return fail("the node's store already holds settings");

  auto text = read_text_file(config);
  if (!text) return fail(std::move(text.error()).wrap("reading " + config.string()));
  // The text goes in as it was written, without byte order marks, and not as a dump of the parsed
  // settings.
  if (auto put = put_document(*store, "settings", skip_byte_order_marks(*text)); !put)
    return fail(std::move(put.error()));

  std::size_t sites = 0;
  for (const auto& host : settings.hosts) {
    const fs::path file = old_site_file(settings.server_root, host.name);
    auto site_text = read_text_file(file);
    // A host without a readable file is passed over and not counted.
    if (!site_text || fs::is_directory(file, ec)) continue;
    const std::string key = "site:" + host.name;
    auto stored = get_document(*store, key);
    if (!stored) return fail(std::move(stored.error()));
    // A document already in the store wins over the file, which is still set aside and counted.
    if (!*stored)
      if (auto put = put_document(*store, key, *site_text); !put) return fail(std::move(put.error()));
    fs::rename(file, set_aside_name(file), ec);  // a file that can't be set aside stays; still counted
    ++sites;
  }

  auto reloaded = load_server_config(db_path, UnsetSecret::warning);
  if (!reloaded)
    return fail("the settings were copied into the store but don't load from it, so " + config.string() +
                " is left in place: " + join(problem_texts(reloaded.error()), "; "));
  fs::rename(config, set_aside_name(config), ec);
  // A successful rename clears ec, so what a site's file left in it above doesn't matter here.
  // Unlike those files, server.json must really be renamed for the command to succeed.
  if (ec) return fail(Error(system_reason(ec)).wrap("renaming " + config.string()));

  print_line("the settings of " + config.string() + " are now in " + db_path.string() + ", with the chosen settings of " +
             std::to_string(sites) + " site(s)");
  print_line(config.string() + " was renamed server.json.imported. Start the node as before: --config " +
             config.string() + " still names it.");
  std::fflush(stdout);
  return {};
}

Result<void> export_store_command(const fs::path& config, const fs::path& file) {
  auto loaded = load_settings_for_command(config);
  if (!loaded) return fail(unusable_settings_error(config, loaded.error()));
  const NodeSettings& settings = *loaded;
  auto store = open_node_db(settings.server_root / "node.db");
  if (!store) return fail(std::move(store.error()));
  auto exported = export_node_store(*store);
  if (!exported) return fail(std::move(exported.error()));
  Json& out = *exported;
  // A reference into `out`, so whatever is added to it below is part of the file that gets
  // written.
  Json& documents = out["documents"];
  if (!documents.contains("settings")) {
    auto value = read_json_file(config);
    if (!value) return fail("reading the settings in " + config.string());
    documents["settings"] = std::move(*value);
  }
  for (const auto& host : settings.hosts) {
    const std::string key = "site:" + host.name;
    // The store's document wins; the file is read only for a host the store has nothing for.
    // Without a readable file the host simply gets no entry.
    if (documents.contains(key)) continue;
    if (auto value = read_json_file(old_site_file(settings.server_root, host.name))) documents[key] = std::move(*value);
  }
  if (auto written = write_export_file(file, out); !written) return fail(std::move(written.error()));

  std::size_t site_documents = 0;
  // Each comparison adds 0 or 1: the keys "settings", "site:a" and "site:b" give 2.
  for (const auto& [key, value] : documents.items()) site_documents += key.starts_with("site:");
  print_line("exported to " + file.string() + ": the node's settings, " + std::to_string(site_documents) +
             " site(s) with chosen settings, " + std::to_string(out["sites"].size()) +
             " site(s) added from the pages, " + std::to_string(out["node_admins"].size()) + " node and " +
             std::to_string(out["site_admins"].size()) + " site administrator(s)");
  print_line("It holds the hashes of the administrators' passwords: keep it as carefully as the store itself.");
  print_line("Not in it, because they are files: the sites' folders, the certificates (acme), the secrets folder and the logs.");
  print_line("Not in it either: the tokens for programs, which are made again on the node it is imported into, "
             "and the node ID, which that node makes anew unless the settings give one.");
  std::fflush(stdout);
  return {};
}

Result<void> import_store_command(const fs::path& file, const fs::path& data_folder) {
  auto text = read_text_file(file);
  std::error_code ec;
  // Opening a folder for reading can succeed on Linux, so a folder is turned into the usual error
  // by hand.
  if (text && fs::is_directory(file, ec)) text = fail(std::string(std::strerror(EISDIR)));
  if (!text) return fail(std::move(text.error()).wrap("reading " + file.string()));
  Json value;
  // Parsed before the lock is taken, because lock_data_folder makes the folder: a file that isn't
  // JSON leaves no empty data folder behind.
  try {
    value = Json::parse(skip_byte_order_marks(*text));
  } catch (const Json::exception& e) {
    return fail(Error(e.what()).wrap(file.string() + " is not JSON"));
  }
  // A folder a server runs from is refused by name before anything in it is read or made.
  auto lock = lock_data_folder(data_folder);
  // The lock lives in a local until the command returns, so no server that takes the same lock can
  // start in the folder during the import.
  if (!lock) return fail(std::move(lock.error()));
  if (fs::exists(data_folder / "server.json", ec))
    return fail(data_folder.string() + " already has a server.json: an export goes into a new node only");
  const fs::path db_path = data_folder / "node.db";
  auto store = open_node_db(db_path);
  if (!store) return fail(std::move(store.error()));
  if (auto imported = import_node_store(*store, value); !imported) return fail(std::move(imported.error()));
  print_line("imported into " + db_path.string());
  print_line("Copy the sites' folders, and the acme and secrets folders if the node had them, into " +
             data_folder.string() + " before starting it; paths in the settings are relative to that folder.");
  print_line("Start it with: QvServer --data " + data_folder.string());
  std::fflush(stdout);
  return {};
}

std::vector<std::string> site_links(const HostSettings& host) {
  const bool https = !host.https.empty();
  // The first HTTPS listener gives the port, else the first HTTP one, else 80. The port is written
  // only when it isn't the scheme's own: HTTPS on 8443 adds ":8443" to each domain, HTTPS on 443
  // adds nothing.
  const std::uint16_t port = https ? host.https.front().port : (host.http.empty() ? 80 : host.http.front().port);
  const std::uint16_t default_port = https ? 443 : 80;
  std::vector<std::string> links;
  for (const auto& domain : host.domains) {
    std::string link = std::string(https ? "https" : "http") + "://" + domain;
    if (port != default_port) {
      link += ':';
      link += std::to_string(port);
    }
    links.push_back(std::move(link));
  }
  return links;
}

std::vector<std::string> left_out_names(const NodeSettings& settings) {
  // Rejected hosts come first, then the inactive ones, each group in the order of the settings.
  std::vector<std::string> names = settings.rejected;
  names.insert(names.end(), settings.inactive.begin(), settings.inactive.end());
  return names;
}

Json site_listing(const NodeSettings& settings, const std::vector<std::string>& store_sites) {
  Json sites = Json::array();
  for (const auto& host : settings.hosts) {
    // A host without domains has no links, so its administration address below is null; otherwise
    // that address is built on the first domain's link.
    const auto links = site_links(host);
    const bool in_store = std::find(store_sites.begin(), store_sites.end(), host.name) != store_sites.end();
    sites.push_back(Json{
        {"administration", links.empty() ? Json(nullptr) : Json(links.front() + "/qv-admin/")},
        {"description", host.description ? Json(*host.description) : Json(nullptr)},
        {"domains", host.domains},
        {"links", links},
        {"name", host.name},
        {"recorded_in", in_store ? "the node's store (added in Server administration)" : "the node's settings"},
    });
  }
  // Generic, so that it takes both the api and the admin section. A section that is absent or has
  // no listener gives null, and of several listeners only the first is named.
  auto first_url = [](const auto& section) -> Json {
    if (!section || section->listen.empty()) return nullptr;
    return address_url(section->listen.front(), section->plain);
  };
  return Json{
      {"data_folder", settings.server_root.string()},
      {"left_out", left_out_names(settings)},
      {"node", settings.node_name},
      {"port_for_programs", first_url(settings.api)},
      {"server_administration", first_url(settings.admin)},
      {"sites", std::move(sites)},
  };
}

Result<void> list_sites_command(const fs::path& config) {
  auto loaded = load_settings_for_command(config);
  if (!loaded) return fail(unusable_settings_error(config, loaded.error()));
  std::vector<std::string> names;
  // Only the names are kept: site_listing uses them to tell sites added to the store from those in
  // the settings.
  for (auto& pair : list_sites_in_folder(loaded->server_root / "node.db")) names.push_back(std::move(pair.name));
  std::string text;
  // Dumping can throw on text that isn't valid UTF-8, which a folder's path may hold; that ends
  // the command with an error before anything is printed.
  try {
    text = json_dump_pretty(site_listing(*loaded, names));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  print_line(text);
  std::fflush(stdout);
  return {};
}

}  // namespace qv::site
