// The worker functions of contacts and tags.
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "jix-worker/src/store/readers.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error;
using qv::worker::worker_error_with;

namespace {

constexpr const char* kGone = "That contact no longer exists.";
constexpr const char* kGiveId = "give the contact's \"id\"";
// The same length as kLongLimit in the contact writes, so a membership title is held to one limit
// whether it is linked here or saved with the contact.
constexpr std::size_t kTitleLimit = 200;

}  // namespace

FunctionResult contacts_list_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  const Json& deleted = member_or_null(data, "deleted");
  // Only a JSON true asks for the trash; a missing or non-boolean "deleted" gives the live
  // contacts.
  const bool trash = deleted.is_boolean() && deleted.get<bool>();
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto rows = read_memory(app, [&](const Database& db) { return list_contacts(db, trash); });
  if (!rows) return std::unexpected(rows.error());
  return Json{{"rows", std::move(*rows)}};
}

// Also returns a contact that is in the trash, because get_contact looks up by id alone and
// reports "deleted_at" as a member. The id is checked before the database is asked for, so a
// malformed request fails as such.
FunctionResult contacts_get_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return std::unexpected(worker_error_with("bad_argument", kGiveId));
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto contact = read_memory(app, [&](const Database& db) { return get_contact(db, *id); });
  if (!contact) return std::unexpected(contact.error());
  if (!*contact) return std::unexpected(worker_error("not_found", kGone));
  return std::move(**contact);
}

// Checks the arguments, then the parent chain, then writes. The write reports a missing contact
// through its found flag and not as a database error, so the two reach the user as different
// errors.
FunctionResult contacts_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto contact = contact_arguments(member_or_null(data, "contact"));
  if (!contact) return std::unexpected(contact.error());
  // Only an existing contact that names a parent can close a loop: a new one has no id yet that
  // others could point to. write_contact repeats the walk but silently drops a looping parent, so
  // the user gets a message only from this check.
  if (contact->id && contact->parent_id) {
    if (auto d = require_database(app); !d) return std::unexpected(d.error());
    auto loop = read_memory(app, [&](const Database& db) {
      // The walk starts at the proposed parent and looks for this contact among its ancestors.
      return parent_chain_contains(db, *contact->id, *contact->parent_id);
    });
    if (!loop) return std::unexpected(loop.error());
    if (*loop) {
      return std::unexpected(
          worker_error_with("bad_argument", "That organization already belongs to this one, so this one can't belong to it."));
    }
  }
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto written = apply_change(app, [&](const Database& db) { return write_contact(db, *contact); });
  if (!written) return std::unexpected(written.error());
  // Nothing was saved: no live contact has this id, either because it is gone or because it is in
  // the trash.
  if (!written->found) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", written->id}};
}

FunctionResult contacts_link_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto person = whole_number_member(data, "person");
  auto organization = whole_number_member(data, "organization");
  if (!person || !organization) {
    return std::unexpected(worker_error_with("bad_argument", "give the \"person\" and the \"organization\""));
  }
  auto title = contacts::text_argument(data, "title", kTitleLimit);
  if (!title) return std::unexpected(title.error());
  const Json& on_member = member_or_null(data, "on");
  // Linking is the default: only an explicit false removes the membership, and a value that isn't
  // a boolean counts as true.
  const bool on = on_member.is_boolean() ? on_member.get<bool>() : true;
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto linked = apply_change(
      app, [&](const Database& db) { return link_person_to_organization(db, *person, *organization, *title, on); });
  if (!linked) return std::unexpected(linked.error());
  // False also covers an id of the wrong kind, such as an organization given as the person.
  if (!*linked) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"person", *person}, {"organization", *organization}};
}

// Moves the contact to the trash and keeps its row. The change reports false when the contact is
// missing or already there.
FunctionResult contacts_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return trash_or_restore_contact(db, id, true); });
}

// The reverse of the delete; it reports false for a contact that isn't in the trash.
FunctionResult contacts_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return trash_or_restore_contact(db, id, false); });
}

// Removes the row for good, but only for a contact already in the trash; a live one is left alone
// and reported as false.
FunctionResult contacts_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return purge_contact(db, id); });
}

FunctionResult tags_list_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto tags = read_memory(app, [](const Database& db) { return list_tags(db); });
  if (!tags) return std::unexpected(tags.error());
  return Json{{"tags", std::move(*tags)}};
}

}  // namespace jix
