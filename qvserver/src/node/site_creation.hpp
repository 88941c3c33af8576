// Sites added by a node administrator without editing server.json: the site's folder with a
// starter host.json and index.html, its row in the node store's `sites` table, and a reload
// that starts it. A site that doesn't come up is taken away again; a removed site stops being
// served and keeps its files. One creation or removal runs at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "qvserver/src/config/host_settings.hpp"
#include "qvserver/src/node/node.hpp"

namespace qv {

// The sites of the `sites` table (by creation time, then name), and the address a site
// without one of its own listens on: the node's first http default address, else its first
// https one. A site without an address of its own takes every default address; the https ones
// need a certificate, which a site made here doesn't have, so with any of them a site needs an
// http address of its own.
struct AddedSites {
  std::vector<std::string> added;
  std::optional<std::string> shared_address;
  std::vector<std::string> shared_https;  // the node's https default addresses
};

// Makes the site, reloads, and answers "{name} is running at {domain}. Its pages are in
// {folder}", or why it wasn't made (after taking away whatever was made for it). `name` and
// `domain` are trimmed, the domain's A-Z lower-cased; a `listen` that is absent or blank means
// the node's shared address. A site refused because the node's shared addresses include https
// ones, which need a certificate, is told to give an http address or add a certificate.
Result<std::string> create_site(Node& node, std::string_view name, std::string_view domain,
                                std::optional<std::string_view> listen);

// Deletes the site's row (the name as given) and reloads; the site's folder is left alone.
Result<std::string> remove_site(Node& node, std::string_view name);

// Never fails: an unavailable store or a failed read gives no names.
AddedSites added_site_names(Node& node);

// The starter page's name in a site's folder.
inline constexpr std::string_view kStarterPageName = "index.html";

// For a host whose root is the folder a site made here has (server root, "sites", its name):
// when the folder has no index.html but the starter page under the writer's pending name (a
// creation cut off after its row was in), that page gets its name. Anything else is left alone.
void name_starter_page(const Node& node, const HostSettings& settings);

}  // namespace qv
