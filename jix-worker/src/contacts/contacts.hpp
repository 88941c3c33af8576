// Contacts: persons and organizations with their points (phones, e-mail, postal and web
// addresses), tags, category, birthday, memberships of persons in organizations and parents of
// organizations, and their trash. The records, the operations that cards, bank accounts, vault
// entries, shortcuts and the export file's import call, and the worker functions of contacts.
// Contacts write no audit row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jix-worker/src/app/app.hpp"
#include "jix-worker/src/store/database.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

namespace contacts {
// An optional text member (missing or null: ""), trimmed of White_Space at both ends and then
// allowed at most `limit` scalar values. (The notes' reader counts the text as sent.)
std::expected<std::string, qv::worker::FunctionError> text_argument(const qv::Json& object, std::string_view key,
                                                                    std::size_t limit);
}  // namespace contacts

// One entry of a person's organizations list: an id or a non-empty name.
struct OrganizationEntry {
  std::optional<std::int64_t> id;
  std::string name;
  std::string title;
  bool main = false;
};

struct PointEntry {
  std::string kind;  // "phone", "email", "address" or "url"
  std::string label;
  std::string value;
};

// The checked contact that contacts.save and the import write.
struct ContactArguments {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> category_id;
  std::optional<std::int64_t> parent_id;  // organizations only
  std::string kind;                       // "person" or "organization"
  std::string display_name;
  std::string description;
  std::string given;
  std::string family;
  std::string company;
  std::string title;
  std::string notes;
  std::string birthday;
  std::vector<PointEntry> points;
  std::vector<std::string> tags;
  std::string sort;
  std::optional<std::vector<OrganizationEntry>> organizations;  // persons only
  bool birthday_shown = false;
};

// What write_contact did: found is false only when an update named no live contact.
struct ContactWrite {
  bool found = false;
  std::int64_t id = 0;
};

// ---- records ----

// {"id", "name", "trashed"} for a whole-number value, {"id", "name": null, "trashed": false}
// when no row has that id, JSON null for any other value.
DbResult<qv::Json> contact_link(const Database& db, const qv::Json& value);
// The whole contact, live or trashed; none when no row has the id.
DbResult<std::optional<qv::Json>> get_contact(const Database& db, std::int64_t id);
// The list items of the live (deleted false) or trashed contacts, in display-name order.
DbResult<qv::Json> list_contacts(const Database& db, bool deleted);
// The one statement behind list_contacts (?1: 1 for the trash, 0 for the live contacts).
std::string_view contact_list_statement();
// Every tag name of the shared table, in name order.
DbResult<qv::Json> list_tags(const Database& db);

// ---- saving ----

// Checks the "contact" argument (JSON null when absent); reads no database.
std::expected<ContactArguments, qv::worker::FunctionError> contact_arguments(const qv::Json& value);
// Writes the contact with its points, tags and memberships in one transaction (a savepoint
// inside the caller's).
DbResult<ContactWrite> write_contact(const Database& db, const ContactArguments& contact);

// ---- organizations and memberships ----

std::expected<std::vector<OrganizationEntry>, qv::worker::FunctionError> parse_organizations(const qv::Json& value);
// True when `target` is `start` or one of its first 99 ancestors; a chain of 99 or more
// ancestors counts as a loop too.
DbResult<bool> parent_chain_contains(const Database& db, std::int64_t target, std::int64_t start);
// The lowest id of the live organization of that name (ASCII case ignored), created when there
// is none. The name is used as given: callers trim it.
DbResult<std::int64_t> find_or_create_organization(const Database& db, std::string_view name);
// Adds (on) or removes a membership; false when the two are not a person and an organization.
DbResult<bool> link_person_to_organization(const Database& db, std::int64_t person, std::int64_t organization,
                                           std::string_view title, bool on);
// Replaces all of a person's memberships with the entries.
DbResult<void> set_person_organizations(const Database& db, std::int64_t person,
                                        const std::vector<OrganizationEntry>& entries);
// Sets the parent found by name unless it would close a loop; whether it was set.
DbResult<bool> set_parent_organization(const Database& db, std::int64_t organization, std::string_view parent_name);
// Applies an exported organizations list to a person; a list that can't be read is dropped.
DbResult<void> import_person_organizations(const Database& db, std::int64_t contact, const qv::Json& value);

// ---- trash ----

// True when exactly one row changed.
DbResult<bool> trash_or_restore_contact(const Database& db, std::int64_t id, bool trash);
// True when a contact in the trash was removed with everything that names it in the plain tables.
DbResult<bool> purge_contact(const Database& db, std::int64_t id);

// ---- worker functions ----

qv::worker::FunctionResult contacts_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult contacts_get_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult contacts_save_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult contacts_link_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult contacts_delete_function(App& app, const qv::Json& data,
                                                    const qv::worker::FunctionCall& call);
qv::worker::FunctionResult contacts_restore_function(App& app, const qv::Json& data,
                                                     const qv::worker::FunctionCall& call);
qv::worker::FunctionResult contacts_purge_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult tags_list_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);

}  // namespace jix
