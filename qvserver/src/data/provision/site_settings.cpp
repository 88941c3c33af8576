#include "qvserver/src/data/provision/site_settings.hpp"

#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "qvserver/src/lib/stream_read.hpp"
#include "qvserver/src/pg/site_settings_path.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Reading, changing and writing a document are separate steps; this lock keeps two changes
// (of one site or of two) from interleaving and losing one of them.
std::mutex settings_mutex;

// The file's bytes; none when it is missing or can't be read (a folder of that name included).
std::optional<std::string> read_old_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return read_rest(in);
}

std::unexpected<std::string> store_failure(const Error& error) { return std::unexpected(error.one_line()); }

}  // namespace

std::expected<void, std::string> set_site_setting(const fs::path& folder, std::string_view site,
                                                  std::string_view key, const Json& value) {
  const std::lock_guard lock(settings_mutex);
  auto store = open_node_db(folder / "node.db");
  if (!store) return store_failure(store.error());
  const std::string document_key = "site:" + std::string(site);
  const fs::path old_file = site_settings_file_path(folder, site);
  const std::optional<std::string> old_text = read_old_file(old_file);
  auto document = get_document(*store, document_key);
  if (!document) return store_failure(document.error());

  const std::string start = *document ? **document : old_text ? *old_text : std::string("{}");
  Json settings = Json::parse(start, nullptr, false);
  if (!settings.is_object()) {
    return std::unexpected("the chosen settings of " + std::string(site) + " are not a JSON object");
  }
  settings[std::string(key)] = value;
  if (auto put = put_document(*store, document_key, json_dump_pretty(settings, 2)); !put) {
    return store_failure(put.error());
  }
  if (old_text) {
    // Moved even when the document won over the file's content; a failed move is no error.
    std::error_code ignored;
    fs::rename(old_file, old_file.parent_path() / (std::string(site) + ".json.imported"), ignored);
  }
  return {};
}

}  // namespace qv
