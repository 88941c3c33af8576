// The worker functions of shortcuts.
#include <algorithm>
#include <utility>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/shortcuts/site_import.hpp"
#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;
using qv::worker::worker_error;

namespace {

// The message of the "not_found" answers when a step finds no shortcut for the id.
constexpr const char* kGone = "That site no longer exists.";
constexpr const char* kGiveId = "give the shortcut's \"id\"";
// The most icons one request gets; ids beyond the first 50 are dropped without an error.
constexpr std::size_t kMostIcons = 50;
constexpr const char* kGiveLink = "give the \"organization\" or the \"entry\"";

FunctionResult bad_argument(std::string_view message) {
  return std::unexpected(worker_error("bad_argument", message));
}

}  // namespace

// The handlers share one order: session first, then the arguments, then the database, and only
// then the read or the change. A refusal at one step returns at once, so a bad argument is
// answered before the database is asked for. Here "deleted" chooses between the trash and the live
// list, and a request without it gets the live one.
FunctionResult shortcuts_list_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  const bool trash = boolean_member(data, "deleted", false);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto rows = read_memory(app, [&](const Database& db) { return list_shortcuts(db, trash); });
  if (!rows) return std::unexpected(rows.error());
  return Json{{"rows", std::move(*rows)}};
}

FunctionResult shortcuts_get_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return bad_argument(kGiveId);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // The result has two layers: an error of the read itself, and an empty optional when there is no
  // such shortcut. Both have to be checked before the double dereference below.
  auto shortcut = read_memory(app, [&](const Database& db) { return get_shortcut(db, *id); });
  if (!shortcut) return std::unexpected(shortcut.error());
  if (!*shortcut) return std::unexpected(worker_error("not_found", kGone));
  return std::move(**shortcut);
}

FunctionResult shortcuts_save_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  // The whole record is read and checked here, so a refusal of its fields comes back before
  // apply_change runs.
  auto input = shortcut_arguments(member_or_null(data, "shortcut"));
  if (!input) return std::unexpected(input.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto id = apply_change(app, [&](const Database& db) { return write_shortcut(db, *input); });
  if (!id) return std::unexpected(id.error());
  // An empty id from write_shortcut means there was nothing to write to, and is answered as
  // "not_found". Otherwise the answer carries the id the write gave back.
  if (!*id) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", **id}};
}

FunctionResult shortcuts_flag_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return bad_argument(kGiveId);
  const Json& favorite = member_or_null(data, "favorite");
  // Only a real true or false will do: a missing member arrives as null and is refused, so a
  // request that forgets it can't clear the mark.
  if (!favorite.is_boolean()) return bad_argument("\"favorite\" is true or false");
  const bool value = favorite.get<bool>();
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done = apply_change(app, [&](const Database& db) { return set_site_favorite(db, *id, value); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(worker_error("not_found", kGone));
  return Json{{"id", *id}, {"favorite", value}};
}

// This handler and the three after it leave the checks and the answer to change_one_record, and
// supply just the two messages and the step to run on the id.
FunctionResult shortcuts_opened_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return note_site_opened(db, id); });
}

FunctionResult shortcuts_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone, [](const Database& db, std::int64_t id) {
    // The last argument sets the direction: true puts the shortcut in the trash, and false, in
    // shortcuts_restore_function, takes it out again.
    return trash_or_restore_site(db, id, true);
  });
}

FunctionResult shortcuts_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone, [](const Database& db, std::int64_t id) {
    return trash_or_restore_site(db, id, false);
  });
}

FunctionResult shortcuts_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_one_record(app, data, kGiveId, kGone,
                           [](const Database& db, std::int64_t id) { return purge_site(db, id); });
}

// Sets the organization of a shortcut, links or unlinks one log-in, or does both in one request.
// At least one of the two has to be given, and the answer is a success only if each requested step
// found its records.
FunctionResult shortcuts_link_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return bad_argument(kGiveId);
  // Kept apart from the value because an empty optional alone can't tell two requests apart:
  // without "organization" the link isn't touched, while a null one passes no id on to
  // set_site_organization.
  const bool organization_given = data.contains("organization");
  std::optional<std::int64_t> organization;
  if (organization_given && !data["organization"].is_null()) {
    organization = whole_number(data["organization"]);
    if (!organization) return bad_argument("\"organization\" is an id, or null");
  }
  auto entry = optional_id(data, "entry", "\"entry\" is a log-in's id");
  if (!entry) return std::unexpected(entry.error());
  // Without "on" the request links the log-in; false has to be sent to unlink it.
  const bool on = boolean_member(data, "on", true);
  if (!organization_given && !*entry) return bad_argument(kGiveLink);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // Both steps in one transaction: a database error leaves nothing; a step that found nothing
  // leaves what the other wrote.
  auto done = apply_change(app, [&](const Database& db) -> DbResult<bool> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // Starts true so that a step that wasn't requested doesn't count as a miss.
    bool all = true;
    if (organization_given) {
      auto set = set_site_organization(db, *id, organization);
      if (!set) return std::unexpected(set.error());
      all = *set;
    }
    if (*entry) {
      auto linked = link_site_login(db, *id, **entry, on);
      if (!linked) return std::unexpected(linked.error());
      // The earlier result is kept in the test: if the organization step found nothing and the
      // log-in step did, false and true give false, and the caller still hears "not_found".
      all = all && *linked;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return all;
  });
  if (!done) return std::unexpected(done.error());
  if (!*done)
    return std::unexpected(worker_error("not_found", "That site or organization no longer exists."));
  return Json{{"id", *id}};
}

FunctionResult shortcuts_linked_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  // An organization id wins when both members are given. "entry" is read only if "organization"
  // gives no whole number, and condition changes along with it so that list_sites_where knows
  // which kind of id it gets.
  SitesOf condition = SitesOf::organization;
  auto id = whole_number_member(data, "organization");
  if (!id) {
    condition = SitesOf::entry;
    id = whole_number_member(data, "entry");
  }
  if (!id) return bad_argument(kGiveLink);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto rows = read_memory(app, [&](const Database& db) { return list_sites_where(db, condition, *id); });
  if (!rows) return std::unexpected(rows.error());
  return Json{{"rows", std::move(*rows)}};
}

FunctionResult shortcuts_import_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  // The list is turned into items before any change starts, so a refusal here writes nothing.
  auto items = site_import_items(member_or_null(data, "items"));
  if (!items) return std::unexpected(items.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto counts = apply_change(app, [&](const Database& db) { return import_sites(db, *items); });
  if (!counts) return std::unexpected(counts.error());
  return site_import_answer(*counts);
}

FunctionResult shortcuts_gather_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  // The open key is read, never asked for: a closed area is no refusal here, and gathering
  // doesn't keep the area open longer.
  std::optional<HeldKey> key;
  // Copies the key when there is one, so key serves both as the argument for gathering and as the
  // record of whether the area was open.
  if (app.data_key) key.emplace(*app.data_key);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // gather_sites gets a null pointer when no key is held. Gathering is a read of its own, finished
  // before the change below begins, so an error in it leaves the shortcuts as they were.
  auto items = read_memory(app, [&](const Database& db) { return gather_sites(db, key ? &**key : nullptr); });
  if (!items) return std::unexpected(items.error());
  auto counts = apply_change(app, [&](const Database& db) { return import_sites(db, *items); });
  if (!counts) return std::unexpected(counts.error());
  Json answer = site_import_answer(*counts);
  // Tells the caller whether the key was at hand: false means the sites were gathered without it.
  answer["secure"] = key.has_value();
  return answer;
}

// Takes the shared App and locks it itself, unlike the handlers that receive an App already in
// hand, because it has to let go of the lock in the middle. It reads the address under the lock,
// checks the site without it, then locks again to store the result and answer with the updated
// shortcut.
FunctionResult refresh_shortcut(const qv::worker::SharedApp<App>& shared, const Json& data) {
  auto guard = shared->lock();
  App& app = *guard;
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  auto id = whole_number_member(data, "id");
  if (!id) return bad_argument(kGiveId);
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto url = read_memory(app, [&](const Database& db) -> DbResult<std::optional<std::string>> {
    // A shortcut in the trash counts as gone here, so its site isn't checked.
    auto st = prepare_with(db, "SELECT url FROM shortcut WHERE id = ?1 AND deleted_at IS NULL", {*id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row gives an empty optional rather than an error, which lets the caller answer
    // "not_found" and keep database errors apart.
    if (!*row) return std::optional<std::string>();
    auto text = st->read_text(0);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  });
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected(worker_error("not_found", kGone));

  // The network check runs with the App free: the tick may close the secure area, reload the
  // memory copy or find the drive gone meanwhile, and everything after looks again.
  guard.unlock();
  // Only the address copied out above is used here; nothing of the App may be touched until the
  // lock is held again.
  const SiteCheck check = check_site(**url);
  guard.relock();

  // The first checks no longer count after the wait: the session may have ended or the database
  // gone, so both are asked for again before anything is written.
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto stored = apply_change(app, [&](const Database& db) { return store_site_check(db, *id, check); });
  if (!stored) return std::unexpected(stored.error());
  // The shortcut itself may have been deleted during the check, and then its result has nowhere to
  // go.
  if (!*stored) return std::unexpected(worker_error("not_found", kGone));
  // Read anew after the store, so the answer shows the fields as they are now and not as they were
  // before the check.
  auto shortcut = read_memory(app, [&](const Database& db) { return get_shortcut(db, *id); });
  if (!shortcut) return std::unexpected(shortcut.error());
  if (!*shortcut) return std::unexpected(worker_error("not_found", kGone));
  return std::move(**shortcut);
}

FunctionResult shortcuts_icons_function(App& app, const Json& data, const FunctionCall&) {
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  std::vector<std::int64_t> ids = integer_list(member_or_null(data, "ids"));
  // Taking the smaller size means the list is only ever shortened: 70 ids become 50, and 3 stay 3,
  // where a plain resize would pad them with zeros.
  ids.resize(std::min(ids.size(), kMostIcons));
  auto icons = read_memory(app, [&](const Database& db) -> DbResult<Json> {
    // Prepared once and run again for each id. The query doesn't look at deleted_at, so shortcuts
    // in the trash get their icons too.
    auto st = Statement::prepare(db, "SELECT icon, icon_type FROM shortcut WHERE id = ?1 AND icon IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    Json items = Json::array();
    for (std::int64_t id : ids) {
      // A statement that has been stepped has to be reset before SQLite accepts a new value for
      // its parameter.
      st->reset();
      if (auto b = st->bind_int(1, id); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      // An id that is unknown or has no icon is left out, so the answer can be shorter than the
      // request; each item carries its id for matching.
      if (!*row) continue;
      auto icon = st->read_bytes(0);
      if (!icon) return std::unexpected(icon.error());
      auto type = st->read_text(1);
      if (!type) return std::unexpected(type.error());
      items.push_back(Json{{"id", id}, {"icon", icon_data_link(*type, *icon)}});
    }
    return items;
  });
  if (!icons) return std::unexpected(icons.error());
  return Json{{"icons", std::move(*icons)}};
}

}  // namespace jix
