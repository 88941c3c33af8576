// The export document: every live record of every kind, read through the kinds' own views, with
// the links that travel by name (organizations, parents, sites) written as names, and its bytes.
#include <algorithm>
#include <initializer_list>

#include "jix-worker/src/app/text.hpp"
#include "jix-worker/src/cards/cards.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/events/functions/events.hpp"
#include "jix-worker/src/export/export.hpp"
#include "jix-worker/src/notes/notes.hpp"
#include "jix-worker/src/projects/projects.hpp"
#include "jix-worker/src/shortcuts/shortcut_export.hpp"
#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {

using qv::Json;

namespace {

constexpr std::string_view kAbout =
    "JIX export. Everything here is PLAIN TEXT, passwords included. Keep this file offline, on a drive stored "
    "somewhere safe.";

// Erasing a key the object doesn't have does nothing, so a drop list may name keys that some
// records lack.
void erase_keys(Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) object.erase(std::string(k));
}

// A link object's name while the linked record is live.
std::optional<std::string> live_link_name(const Json& link) {
  if (!link.is_object()) return std::nullopt;
  const Json& name = member_or_null(link, "name");
  const Json& trashed = member_or_null(link, "trashed");
  // A "trashed" that is absent or not a boolean counts as not live, so the name is given just when
  // the link says plainly false.
  if (!name.is_string() || !trashed.is_boolean() || trashed.get<bool>()) return std::nullopt;
  return name.get<std::string>();
}

// The views of the live rows `ids_sql` names, each with `drop` removed and `shape` applied.
template <class View, class Shape>
DbResult<Json> gather(const Database& db, std::string_view ids_sql, View view,
                      std::initializer_list<std::string_view> drop, Shape shape) {
  // The ids are read in full before the first view runs, and the array keeps their order, so the
  // ORDER BY in ids_sql decides the order of the records in the file.
  auto ids = read_integers(db, ids_sql, {});
  if (!ids) return std::unexpected(ids.error());
  Json out = Json::array();
  for (std::int64_t id : *ids) {
    auto found = view(db, id);
    if (!found) return std::unexpected(found.error());
    // A view that finds nothing for an id skips that id, while a view that fails ends the whole
    // gathering.
    if (!*found) continue;
    Json record = std::move(**found);
    // shape must run before the drop: shape_contact reads "parent_link", which is in the contacts'
    // drop list, so erasing first would lose "belongs_to".
    shape(record);
    erase_keys(record, drop);
    out.push_back(std::move(record));
  }
  return out;
}

// Turns a contact's links into names. "belongs_to" is set just when the parent is live;
// "organizations" is replaced in each case, so a contact without any carries an empty array.
void shape_contact(Json& contact) {
  if (auto parent = live_link_name(member_or_null(contact, "parent_link"))) contact["belongs_to"] = *parent;
  Json organizations = Json::array();
  if (const Json& list = member_or_null(contact, "organizations"); list.is_array()) {
    for (const Json& link : list) {
      if (!link.is_object()) continue;
      const Json& trashed = member_or_null(link, "trashed");
      // The same test as in live_link_name: of two organizations with one in the trash, just the
      // other is written.
      if (!trashed.is_boolean() || trashed.get<bool>()) continue;
      organizations.push_back(Json{{"main", member_or_null(link, "main")},
                                   {"name", member_or_null(link, "name")},
                                   {"title", member_or_null(link, "title")}});
    }
  }
  contact["organizations"] = std::move(organizations);
}

// Doesn't go through gather, because each entry needs the data key for its view, two further
// lookups for its organization and site, and a sort by title once the views are made.
DbResult<Json> export_passwords(const Database& db, const DataKey& key) {
  auto ids = read_integers(db, "SELECT id FROM vault_entry WHERE deleted_at IS NULL ORDER BY id", {});
  if (!ids) return std::unexpected(ids.error());
  struct Sorted {
    std::string title;
    Json entry;
  };
  std::vector<Sorted> entries;
  for (std::int64_t id : *ids) {
    auto view = vault_entry_view(db, key, id);
    if (!view) return std::unexpected(view.error());
    if (!*view) continue;
    Json entry = std::move(**view);
    auto organization = entry_organization_id(db, entry);
    if (!organization) return std::unexpected(organization.error());
    auto link = contact_link(db, *organization ? Json(**organization) : Json(nullptr));
    if (!link) return std::unexpected(link.error());
    // Without a live organization no name is set here, and the id is dropped below, so the entry
    // then carries no link at all.
    if (auto name = live_link_name(*link)) entry["organization"] = *name;
    auto sites = list_sites_where(db, SitesOf::entry, id);
    if (!sites) return std::unexpected(sites.error());
    // With several sites just the first that list_sites_where gives is written. Its address
    // replaces the entry's "url" when it is a non-empty text; otherwise the entry's own "url"
    // stays as it was.
    if (sites->is_array() && !sites->empty()) {
      const Json& first = (*sites)[0];
      entry["on_site"] = member_or_null(first, "name");
      const Json& url = member_or_null(first, "url");
      if (url.is_string() && !url.get<std::string>().empty()) entry["url"] = url;
    }
    // The ids go only now because entry_organization_id above is given the whole entry.
    erase_keys(entry, {"deleted_at", "organization_id", "category_id"});
    const Json& title = member_or_null(entry, "title");
    // Members in a braced list are initialized from left to right, so the title is read and
    // lowered before the entry it refers to is moved away.
    entries.push_back({lower_text(title.is_string() ? title.get<std::string>() : std::string()), std::move(entry)});
  }
  // The ids were read in ascending order and the sort is stable, so entries with the same lowered
  // title stay in id order: "bank" with id 3 comes before "Bank" with id 7.
  std::stable_sort(entries.begin(), entries.end(), [](const Sorted& a, const Sorted& b) { return a.title < b.title; });
  Json out = Json::array();
  for (Sorted& s : entries) out.push_back(std::move(s.entry));
  return out;
}

}  // namespace

DbResult<std::optional<std::string>> read_database_id(const Database& db) { return meta_get(db, "db_id"); }

DbResult<Json> export_document(const Database& db, const DataKey& key) {
  // NOCASE folds ASCII letters only, so "anna" and "Anna" sort as equal and the id settles their
  // order, while "É" and "é" count as different.
  auto contacts = gather(
      db, "SELECT id FROM contact WHERE deleted_at IS NULL ORDER BY display_name COLLATE NOCASE, id", get_contact,
      {"id", "deleted_at", "parent_id", "parent_link", "children", "people", "category_id"}, shape_contact);
  if (!contacts) return std::unexpected(contacts.error());
  auto notes = gather(db, "SELECT id FROM note WHERE deleted_at IS NULL ORDER BY id", get_note,
                      {"id", "deleted_at", "shown_title", "category_id"}, [](Json&) {});
  if (!notes) return std::unexpected(notes.error());
  auto events = gather(db, "SELECT id FROM event WHERE deleted_at IS NULL ORDER BY starts, id", get_event,
                       {"id", "deleted_at", "category_id"}, [](Json&) {});
  if (!events) return std::unexpected(events.error());
  auto passwords = export_passwords(db, key);
  if (!passwords) return std::unexpected(passwords.error());
  // The moment in UTC, to the whole second. vault_export_function stores this same text as meta
  // "last_export", and vault_export_info_function compares it in SQL with the entries' "updated"
  // and "deleted_at", so a change of format here changes that comparison too.
  auto exported = read_texts(db, "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now')", {});
  if (!exported) return std::unexpected(exported.error());
  auto database_id = read_database_id(db);
  if (!database_id) return std::unexpected(database_id.error());
  auto categories = category_names(db);
  if (!categories) return std::unexpected(categories.error());
  auto projects = export_projects(db);
  if (!projects) return std::unexpected(projects.error());
  // Cards and bank accounts go in as their readers give them, with no key erased here:
  // wallet_sheet_data later matches a card's "bank_account" with an account's "id" inside this
  // same document.
  auto cards = all_cards(db, key);
  if (!cards) return std::unexpected(cards.error());
  auto accounts = all_bank_accounts(db, key);
  if (!accounts) return std::unexpected(accounts.error());
  auto shortcuts = export_shortcuts(db);
  if (!shortcuts) return std::unexpected(shortcuts.error());
  // Built after the last read has succeeded, so the parts can be moved in without a check. A
  // database without a "db_id" row gives null here, not a missing key.
  return Json{
      {"format", kExportFormat},
      {"version", kExportVersion},
      {"about", kAbout},
      {"exported", exported->empty() ? std::string() : exported->front()},
      {"database_id", *database_id ? Json(**database_id) : Json(nullptr)},
      {"categories", *categories},
      {"passwords", std::move(*passwords)},
      {"contacts", std::move(*contacts)},
      {"notes", std::move(*notes)},
      {"events", std::move(*events)},
      {"projects", std::move(*projects)},
      {"cards", std::move(*cards)},
      {"bank_accounts", std::move(*accounts)},
      {"shortcuts", std::move(*shortcuts)},
  };
}

std::string export_file_text(const Json& document) { return qv::json_dump_pretty(document, 2) + "\n"; }

}  // namespace jix
