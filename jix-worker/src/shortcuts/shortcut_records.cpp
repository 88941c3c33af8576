// Reading shortcuts: the shortcut object, its live log-ins and the list rows.
#include <array>
#include <utility>

#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/store/row_json.hpp"
#include "jix-worker/src/web/web_address.hpp"
#include "qv-worker/src/lib/base64.hpp"

namespace jix {

using qv::Json;

namespace {

// list_shortcuts names these 18 columns by position, so one added, dropped or moved here has to
// change in its field list as well. A shortcut whose organization is in the trash still gives its
// organization_id but NULL for the name, and the count of log-ins leaves out links set aside as
// well as entries in the vault's trash.
constexpr const char* kListSql =
    "SELECT s.id, s.name, s.url, s.folder, s.favorite, s.opens, s.opened_at, s.result, s.checked_at, "
    "s.icon IS NOT NULL, s.notes, s.updated, "
    "(SELECT group_concat(t.name, ', ') FROM shortcut_tag st JOIN tag t ON t.id = st.tag_id WHERE "
    "st.shortcut_id = "
    "s.id), "
    "s.category_id, (SELECT g.name FROM category g WHERE g.id = s.category_id), "
    "(SELECT o.display_name FROM contact o WHERE o.id = s.organization_id AND o.deleted_at IS NULL), "
    "s.organization_id, "
    "(SELECT count(*) FROM site_login l JOIN vault_entry v ON v.id = l.entry_id WHERE l.site_id = s.id AND "
    "l.set_aside = 0 AND v.deleted_at IS NULL) "
    "FROM shortcut s WHERE (s.deleted_at IS NOT NULL) = ?1 ORDER BY s.favorite DESC, s.name COLLATE NOCASE, "
    "s.id";

// The columns of get_shortcut's first read that fill keys as they are; the sixth (NULL) and
// the icon pair are left out.
struct ObjectColumn {
  // Zero-based position in that SELECT; a column put in the middle of the statement shifts the
  // numbers after it, here and in the three constants below.
  int index;
  Field field;
};
constexpr std::array<ObjectColumn, 15> kObjectColumns{{
    {0, {"name", Col::text}},
    {1, {"url", Col::text}},
    {2, {"folder", Col::text}},
    {3, {"notes", Col::text}},
    {4, {"favorite", Col::boolean}},
    {6, {"opens", Col::integer}},
    {7, {"opened_at", Col::optional_text}},
    {10, {"checked_at", Col::optional_text}},
    {11, {"result", Col::text}},
    {12, {"detail", Col::text}},
    {13, {"moved_to", Col::text}},
    {14, {"created", Col::text}},
    {15, {"updated", Col::text}},
    {16, {"deleted_at", Col::optional_text}},
    {17, {"category_id", Col::optional_integer}},
}};
// get_shortcut reads these three by hand after its loop: the icon's bytes and type make one link
// together, and the category's name may be NULL.
constexpr int kIconColumn = 8;
constexpr int kIconTypeColumn = 9;
constexpr int kCategoryColumn = 18;

}  // namespace

std::string_view shortcut_list_statement() {
  return kListSql;
}

DbResult<std::vector<std::int64_t>> site_login_entries(const Database& db, std::int64_t site_id) {
  // Only set_aside is tested, not the entry's own state, so this can give more ids than the list
  // counts: with three live links, one of them to a trashed entry, it returns three ids while the
  // list row says 2.
  auto st = prepare_with(
      db, "SELECT entry_id FROM site_login WHERE site_id = ?1 AND set_aside = 0 ORDER BY entry_id",
      {site_id});
  if (!st) return std::unexpected(st.error());
  std::vector<std::int64_t> ids;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return ids;
    auto id = st->read_integer(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
}

DbResult<std::optional<Json>> get_shortcut(const Database& db, std::int64_t id) {
  auto st =
      prepare_with(db,
                   "SELECT name, url, folder, notes, favorite, NULL, opens, opened_at, icon, icon_type, "
                   "checked_at, result, detail, moved_to, created, updated, deleted_at, category_id, (SELECT "
                   "g.name FROM category g WHERE g.id = shortcut.category_id) FROM shortcut WHERE id = ?1",
                   {id});
  if (!st) return std::unexpected(st.error());
  auto found = st->step();
  if (!found) return std::unexpected(found.error());
  // An unknown id is a success holding an empty optional, not an error. The statement doesn't test
  // deleted_at, so a trashed shortcut is found too and shows it by that key.
  if (!*found) return std::optional<Json>();
  Json shortcut = Json::object();
  for (const ObjectColumn& c : kObjectColumns) {
    auto v = column_json(*st, c.index, c.field.type);
    if (!v) return std::unexpected(v.error());
    shortcut[c.field.key] = std::move(*v);
  }
  auto category = column_json(*st, kCategoryColumn, Col::text_or_empty);
  if (!category) return std::unexpected(category.error());
  shortcut["category"] = std::move(*category);
  shortcut["icon"] = nullptr;
  // The key is set to null beforehand, so it exists with or without an icon; the type is read only
  // when there are bytes to go with it.
  if (!st->column_is_null(kIconColumn)) {
    auto icon = st->read_bytes(kIconColumn);
    if (!icon) return std::unexpected(icon.error());
    auto type = st->read_text(kIconTypeColumn);
    if (!type) return std::unexpected(type.error());
    shortcut["icon"] = icon_data_link(*type, *icon);
  }
  shortcut["id"] = id;
  // Takes the address from the object itself, so it has to come after the loop that fills "url".
  shortcut["site"] = site_host(shortcut["url"].get_ref<const std::string&>());

  auto tags = read_texts(
      db,
      "SELECT t.name FROM shortcut_tag st JOIN tag t ON t.id = st.tag_id WHERE st.shortcut_id = ?1 "
      "ORDER BY t.name COLLATE NOCASE",
      {id});
  if (!tags) return std::unexpected(tags.error());
  shortcut["tags"] = std::move(*tags);

  auto org = prepare_with(db, "SELECT organization_id FROM shortcut WHERE id = ?1", {id});
  if (!org) return std::unexpected(org.error());
  auto org_row = org->step();
  if (!org_row) return std::unexpected(org_row.error());
  // Stays null both when the column is NULL and when the row has gone since the first read;
  // contact_link is called either way.
  Json organization_id = nullptr;
  if (*org_row) {
    auto v = column_json(*org, 0, Col::optional_integer);
    if (!v) return std::unexpected(v.error());
    organization_id = std::move(*v);
  }
  // Must run before organization_id is moved into the object below, as the move leaves the
  // variable without its value.
  auto link = contact_link(db, organization_id);
  if (!link) return std::unexpected(link.error());
  shortcut["organization_id"] = std::move(organization_id);
  shortcut["organization_link"] = std::move(*link);

  auto logins = site_login_entries(db, id);
  if (!logins) return std::unexpected(logins.error());
  shortcut["logins"] = std::move(*logins);
  return std::optional<Json>(std::move(shortcut));
}

DbResult<Json> list_shortcuts(const Database& db, bool trash) {
  auto st = prepare_with(db, kListSql, {std::int64_t{trash ? 1 : 0}});
  if (!st) return std::unexpected(st.error());
  // The keys pair with kListSql's columns in order. The three names from subqueries are
  // text_or_empty because those give NULL when nothing matches, and the search text below needs
  // strings.
  auto rows = all_rows(*st, {{"id", Col::integer},
                             {"name", Col::text},
                             {"url", Col::text},
                             {"folder", Col::text},
                             {"favorite", Col::boolean},
                             {"opens", Col::integer},
                             {"opened_at", Col::optional_text},
                             {"result", Col::text},
                             {"checked_at", Col::optional_text},
                             {"has_icon", Col::boolean},
                             {"notes", Col::text},
                             {"updated", Col::text},
                             {"tags", Col::text_or_empty},
                             {"category_id", Col::optional_integer},
                             {"category", Col::text_or_empty},
                             {"organization", Col::text_or_empty},
                             {"organization_id", Col::optional_integer},
                             {"logins", Col::integer}});
  if (!rows) return std::unexpected(rows.error());
  for (Json& row : *rows) {
    const std::string& url = row["url"].get_ref<const std::string&>();
    // A copy, since the other texts are appended to it and "name" must stay as it is. Name "Mail"
    // in folder "Work" gives "Mail", the address, "Work" and so on, parted by spaces; an empty
    // member just leaves two spaces in a row.
    std::string search = row["name"].get<std::string>();
    for (const char* key : {"url", "folder", "tags", "notes", "category", "organization"}) {
      search += ' ';
      search += row[key].get_ref<const std::string&>();
    }
    row["site"] = site_host(url);
    row["search"] = std::move(search);
    // Has to follow the loop above, which reads the notes. Their text still reaches the caller
    // inside "search", only not as a member of its own.
    row.erase("notes");
  }
  return rows;
}

}  // namespace jix
