#include "qvserver/src/node/site_creation.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/file_write.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/unicode_text.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/config/settings_paths.hpp"
#include "qvserver/src/lib/utc_time.hpp"
#include "qvserver/src/node/listeners.hpp"
#include "qvserver/src/node/node_status.hpp"
#include "qvserver/src/node/reload.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreUnavailable = "the node's own store is unavailable";

// The starter page; "{site}" and then "{domain}" are filled in.
constexpr std::string_view kStarterPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width, initial-scale=1">
    <title>{domain}</title>
    <link rel="icon" href="data:,">
</head>
<body>
    <h1>{domain}</h1>
    <p>This site is running. Put its pages in the site's folder to replace this one.</p>
    <p><a href="/qv-admin/">Site administration</a></p>
</body>
</html>
)";

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// At most 253 bytes of dot-separated labels, each 1 to 63 bytes of letters, digits and "-"
// that neither begins nor ends with "-". An empty label (a leading or trailing dot, two dots in
// a row) is refused: an empty domain would answer to an empty Host, and the host loader refuses
// such names anyway.
bool is_site_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const bool ok = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!ok) return false;
    if (dot == domain.size()) return true;
    start = dot + 1;
  }
}

std::string lower_ascii_letters(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first http default address, else the first https one.
std::optional<platform::SocketAddress> shared_address(const NodeSettings& settings) {
  if (!settings.defaults.http.empty()) return settings.defaults.http.front();
  if (!settings.defaults.https.empty()) return settings.defaults.https.front();
  return std::nullopt;
}

fs::path site_folder(const Node& node, std::string_view name) {
  return node.settings.server_root / "sites" / std::string(name);
}

// Whether the running node's status names the host, or lists the name as inactive or rejected.
bool status_names(const Json& status, const std::string& name) {
  const auto& hosts = status["hosts"];
  if (std::any_of(hosts.begin(), hosts.end(), [&](const Json& h) { return h["name"] == name; })) return true;
  for (const char* list : {"inactive", "rejected"}) {
    const auto& names = status[list];
    if (std::find(names.begin(), names.end(), Json(name)) != names.end()) return true;
  }
  return false;
}

// Whether some listener of the running node serves a host of that name.
bool listener_holds(Node& node, const std::string& name) {
  return node.with_running([&](RunningNode* running) {
    if (running == nullptr) return false;
    return std::any_of(running->listeners.begin(), running->listeners.end(), [&](const auto& entry) {
      return entry.second->with_hosts([&](const ListenerHosts& h) {
        return std::any_of(h.hosts.begin(), h.hosts.end(),
                           [&](const auto& host) { return host->name() == name; });
      });
    });
  });
}

// host.json: two-space indented, members in byte order, no line end after the last brace.
std::string starter_host_json(std::string_view name, std::string_view domain,
                              const std::optional<platform::SocketAddress>& listen) {
  Json doc = Json::object();  // members kept sorted by name
  doc["default_document"] = "index.html";
  doc["description"] = std::string(domain) + ": added in Server administration";
  doc["domains"] = Json::array({std::string(domain)});
  if (listen) doc["listen"] = Json{{"http", Json::array({listen->to_string()})}};
  doc["name"] = std::string(name);
  doc["schema"] = 1;
  return json_dump_pretty(doc, 2);
}

std::string starter_index_html(std::string_view name, std::string_view domain) {
  return replace_all(replace_all(std::string(kStarterPage), "{site}", name), "{domain}", domain);
}

Result<void> write_site_file(const fs::path& file, std::string_view bytes) {
  if (auto written = platform::write_file_replacing(file, bytes, 0644); !written)
    return fail(Error(written.error().message()).wrap("can't write " + file.string()));
  return {};
}

// Steps 8 to 11: the folders, host.json, the page under the writer's pending name, the row,
// and only then the page's own name. A creation cut off before its row leaves no page by name,
// which the next creation of the name takes over; one cut off after the row leaves a site
// whose page gets its name when the site starts.
Result<void> make_site(const NodeStore& store, const fs::path& folder, const std::string& name,
                       const std::string& domain, const std::optional<platform::SocketAddress>& listen) {
  const fs::path config = host_json_path(folder).parent_path();
  std::error_code ec;
  fs::create_directories(config, ec);
  if (ec) return fail(Error(ec.message()).wrap("can't create " + config.string()));
  if (auto w = write_site_file(host_json_path(folder), starter_host_json(name, domain, listen)); !w) return w;
  const fs::path page_path = folder / kStarterPageName;
  auto page = platform::PendingFile::write(page_path, starter_index_html(name, domain), 0644);
  if (!page) return fail(Error(page.error().message()).wrap("can't write " + page_path.string()));
  if (auto row = add_site_row(store, name, "sites/" + name,
                              format_utc_time(std::chrono::system_clock::now()).timestamp);
      !row)
    return row;
  if (auto named = page->commit(); !named)
    return fail(Error(named.error().message()).wrap("can't write " + page_path.string()));
  return {};
}

// Whether `folder` holds nothing but what a creation of `name` cut off before its page (by a
// kill) leaves: the folders down to host.json's, at most the starter host.json of this name (as
// a creation writes it for the domain and address it names) and the writer's temporary files of
// host.json and the page. The page itself is not there: with it the folder is a whole starter
// site, as a removed site leaves it. A link anywhere, or anything else, makes it no such folder.
bool left_half_made(const fs::path& folder, const std::string& name) {
  const fs::path host_json = host_json_path(folder);
  // Each folder of the way with what may be in it: the next folder, and the files whose
  // temporary files may be there.
  struct Level {
    fs::path folder;
    std::string next;
    std::string file;
  };
  std::vector<Level> levels{{folder, {}, std::string(kStarterPageName)}};
  for (const auto& part : host_json.parent_path().lexically_relative(folder)) {
    levels.back().next = part.string();
    levels.push_back(Level{levels.back().folder / part, {}, {}});
  }
  levels.back().file = host_json.filename().string();
  bool host_json_there = false;
  for (const Level& level : levels) {
    std::error_code ec;
    if (fs::symlink_status(level.folder, ec).type() != fs::file_type::directory) return false;
    for (fs::directory_iterator it(level.folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      const auto type = it->symlink_status(ec).type();
      if (entry == level.next && type == fs::file_type::directory) continue;
      if (type != fs::file_type::regular) return false;
      if (!level.file.empty() && platform::is_pending_name(entry, level.file)) continue;
      if (it->path() != host_json) return false;
      host_json_there = true;
    }
    if (ec) return false;
    if (level.next.empty()) break;
    // A level whose next folder isn't there yet ends the way.
    if (fs::symlink_status(level.folder / level.next, ec).type() == fs::file_type::not_found) break;
  }
  if (!host_json_there) return true;
  const auto text = read_file_bytes(host_json);
  if (!text) return false;
  // The domain and the address it names, to write it again and compare.
  const Json doc = Json::parse(*text, nullptr, false);
  const auto only_text = [](const Json& object, std::string_view key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_string())
      return std::nullopt;
    return (*it)[0].get<std::string>();
  };
  if (!doc.is_object()) return false;
  const auto domain = only_text(doc, "domains");
  if (!domain) return false;
  std::optional<platform::SocketAddress> listen;
  if (const auto given = doc.find("listen"); given != doc.end()) {
    const auto address = given->is_object() ? only_text(*given, "http") : std::nullopt;
    if (address) listen = platform::parse_socket_address(*address);
    if (!listen) return false;
  }
  return *text == starter_host_json(name, *domain, listen);
}

// Takes away a folder that a cut-off creation of `name` left, so that this creation makes it
// afresh. What can't be removed stays, and the folder is then refused as one already there.
void take_over_half_made(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() == fs::file_type::directory && left_half_made(folder, name))
    fs::remove_all(folder, ec);
}

// Takes away what a creation made; every failure here is ignored.
void take_away(const NodeStore& store, const fs::path& folder, const std::string& name) {
  (void)delete_site_row(store, name);
  std::error_code ec;
  fs::remove_all(folder, ec);  // a link inside is removed, never followed
}

}  // namespace

Result<std::string> create_site(Node& node, std::string_view name_given, std::string_view domain_given,
                                std::optional<std::string_view> listen_given) {
  // Held to the end of the undo, so that two creations (or a creation and a removal) never
  // work on the same name at once.
  auto one_at_a_time = node.site_operations_lock();

  // 1.
  if (!node.store) return fail(std::string(kStoreUnavailable));
  const NodeStore& store = *node.store;

  // 2.
  const std::string name(trim_white(name_given));
  if (!is_host_entry_name(name))
    return fail("a site's name is 1 to 63 lower-case letters, digits and hyphens");

  // 3.
  const std::string domain = lower_ascii_letters(trim_white(domain_given));
  if (!is_site_domain(domain))
    return fail("give the name the site answers at, such as example.com or mysite.localhost");

  // 4.
  std::optional<platform::SocketAddress> listen;
  const std::string_view listen_text = listen_given ? trim_white(*listen_given) : std::string_view{};
  if (!listen_text.empty()) {
    listen = platform::parse_socket_address(listen_text);
    if (!listen)
      return fail(
          "the address to listen on is an IP address and a port, such as 127.0.0.1:8080 or 0.0.0.0:80");
    if (listen->port == 0) return fail("port 0 can't be used");
  } else if (!shared_address(node.settings)) {
    return fail(
        "say where the site listens, such as 127.0.0.1:8080: this server has no address for its sites to "
        "share");
  }

  // 5.-6.
  const std::string taken = "this server already has a site named " + name;
  if (const auto status = host_status_list(node); status && status_names(*status, name)) return fail(taken);
  auto rows = list_sites(store);
  if (!rows) return fail(std::move(rows.error()));
  if (std::any_of(rows->begin(), rows->end(), [&](const SitePair& row) { return row.name == name; }))
    return fail(taken);

  // 7. A link counts as something there, even a dangling one.
  const fs::path folder = site_folder(node, name);
  // A folder that a creation of this name left when it was cut off (no row: checked above).
  take_over_half_made(folder, name);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found)
    return fail("there is already a folder at " + folder.string() + "; it is left as it is: remove or rename it to " +
                "add a site named " + name + ", or choose another name");

  // 8.-12.
  if (auto made = make_site(store, folder, name, domain, listen); !made) {
    take_away(store, folder, name);
    return fail("the site couldn't be made: " + made.error().one_line());
  }

  // 13.-14.
  const ReloadResult reloaded = reload_node(node);
  const auto status = host_status_list(node);
  std::optional<Json> site;
  if (status) {
    for (const auto& h : (*status)["hosts"])
      if (h["name"] == name) {
        site = h;
        break;
      }
  }
  const bool held = listener_holds(node, name);

  // 15. A host that no listener holds couldn't bind its address: its start failed with the
  // listener's error (or it runs without any listener).
  const bool running = site && (*site)["state"] == "running";
  if (running && held) return name + " is running at " + domain + ". Its pages are in " + folder.string();
  const bool unbound = site && !held &&
                       (running || ((*site)["error"].is_string() &&
                                    is_listen_failure((*site)["error"].get<std::string>())));
  std::string reason;
  if (unbound) {
    reason = "it couldn't listen on " +
             (listen ? listen->to_string() : std::string("the server's shared address")) +
             ". Another program may be using that address, or it isn't one of this machine's";
  } else if (site && (*site)["error"].is_string()) {
    reason = (*site)["error"].get<std::string>();
  } else if (status) {
    const auto mention =
        std::find_if(reloaded.problems.begin(), reloaded.problems.end(),
                     [&](const std::string& p) { return p.find(name) != std::string::npos; });
    if (mention != reloaded.problems.end()) reason = *mention;
  }
  if (reason.empty()) reason = "the server couldn't start it";
  // Without an address of its own the site took the node's https default addresses too.
  if (!listen && !node.settings.defaults.https.empty() && reason.find(kHttpsNeedsCertificate) != std::string::npos)
    reason += ". Give it an http address of its own under \"Where it listens\", such as 127.0.0.1:8081; "
              "for https, add a certificate to its host.json once it runs, and reload";

  // 16.
  take_away(store, folder, name);
  (void)reload_node(node);
  return fail(name + " wasn't added: " + reason);
}

void name_starter_page(const Node& node, const HostSettings& settings) {
  const fs::path folder = site_folder(node, settings.name);
  std::error_code ec;
  if (!fs::equivalent(settings.root, folder, ec) || ec) return;  // the root is read as its real path
  if (fs::symlink_status(folder / kStarterPageName, ec).type() != fs::file_type::not_found) return;
  ec.clear();  // "not found" is one
  // The newest, should there be several (each a creation of the name cut off after its row).
  std::optional<fs::path> pending;
  fs::file_time_type newest{};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!platform::is_pending_name(it->path().filename().string(), kStarterPageName)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const auto written = it->last_write_time(type_ec);
    if (type_ec || (pending && written < newest)) continue;
    pending = it->path();
    newest = written;
  }
  if (pending) fs::rename(*pending, folder / kStarterPageName, ec);
}

Result<std::string> remove_site(Node& node, std::string_view name) {
  auto one_at_a_time = node.site_operations_lock();
  if (!node.store) return fail(std::string(kStoreUnavailable));
  auto deleted = delete_site_row(*node.store, name);
  if (!deleted) return fail(std::move(deleted.error()));
  const std::string text(name);
  if (!*deleted)
    return fail(text + " isn't a site that was added here; a site listed in server.json is removed there");
  (void)reload_node(node);
  return text + " is no longer served. Its folder, " + site_folder(node, name).string() +
         ", is left as it is";
}

AddedSites added_site_names(Node& node) {
  AddedSites out;
  if (node.store) {
    if (auto rows = list_sites(*node.store)) {
      for (auto& row : *rows) out.added.push_back(std::move(row.name));
    }
  }
  if (const auto address = shared_address(node.settings)) out.shared_address = address->to_string();
  for (const auto& a : node.settings.defaults.https) out.shared_https.push_back(a.to_string());
  return out;
}

}  // namespace qv
