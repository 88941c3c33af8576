// Shortcuts out to the export file and back in.
#include "jix-worker/src/shortcuts/shortcut_export.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/payload_helpers.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"

namespace jix {

using qv::Json;

namespace {

// What stays behind: this database's ids, the trash, and what a check of the site found.
constexpr const char* kNotExported[] = {"id",         "deleted_at", "icon",        "site",
                                        "checked_at", "result",     "detail",      "moved_to",
                                        "category_id", "organization_id", "organization_link"};

// The file's log-in ids of a record: its "logins" list's whole numbers, else its older
// "password_entry" as a list of one.
std::vector<std::int64_t> exported_logins(const Json& record) {
  const Json& logins = member_or_null(record, "logins");
  if (logins.is_array()) return integer_list(logins);
  if (auto entry = whole_number(member_or_null(record, "password_entry"))) return {*entry};
  return {};
}

}  // namespace

DbResult<Json> export_shortcuts(const Database& db) {
  auto ids = read_integers(db, "SELECT id FROM shortcut WHERE deleted_at IS NULL ORDER BY name COLLATE NOCASE, id", {});
  if (!ids) return std::unexpected(ids.error());
  Json list = Json::array();
  for (std::int64_t id : *ids) {
    auto shortcut = get_shortcut(db, id);
    if (!shortcut) return std::unexpected(shortcut.error());
    if (!*shortcut) continue;
    Json& record = **shortcut;
    const Json& link = record["organization_link"];
    if (link.is_object()) {
      const Json& name = member_or_null(link, "name");
      const Json& trashed = member_or_null(link, "trashed");
      if (name.is_string() && trashed.is_boolean() && !trashed.get<bool>()) record["organization"] = name;
    }
    for (const char* key : kNotExported) record.erase(key);
    list.push_back(std::move(record));
  }
  return list;
}

DbResult<bool> import_shortcut(const Database& db, const Json& record,
                               const std::unordered_map<std::int64_t, std::int64_t>& entry_ids) {
  if (!record.is_object()) return false;
  // The organization and the category are found or made before the record is checked; a
  // record refused after that takes them back with it.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  Json copy = record;
  copy.erase("id");
  copy.erase("organization_id");
  const std::string organization(trim_white(member_text(copy, "organization")));
  if (!organization.empty()) {
    auto id = find_or_create_organization(db, organization);
    if (!id) return std::unexpected(id.error());
    copy["organization_id"] = *id;
  }
  JIX_TRY(resolve_category_argument(db, copy));
  copy["logins"] = map_ids(exported_logins(copy), entry_ids);
  copy["password_entry"] = nullptr;

  auto input = shortcut_arguments(copy);
  if (!input) return false;  // the guard rolls back
  auto id = write_shortcut(db, *input);
  if (!id) return std::unexpected(id.error());
  if (!*id) return false;

  std::int64_t opens = whole_number(member_or_null(copy, "opens")).value_or(0);
  if (opens < 0) opens = 0;
  const Json& opened_at = member_or_null(copy, "opened_at");
  const std::optional<std::string> opened =
      opened_at.is_string() ? std::optional(opened_at.get<std::string>()) : std::nullopt;
  JIX_TRY(execute_with(db, "UPDATE shortcut SET opens = ?2, opened_at = ?3 WHERE id = ?1",
                       {**id, opens, opened ? SqlParam(*opened) : SqlParam(nullptr)}));
  JIX_TRY(tx->commit());
  return true;
}

}  // namespace jix
