// The vault's worker functions, folding a site into the vault and back included. Every one but
// vault.generate takes the session, then the secure area (so a refused argument still counts as
// activity there), then its arguments, the storage step and its body. The data key's copy lives
// in a HeldKey for the call.
#include <optional>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/app/sign_in.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/password_generator.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {

using qv::Json;
using qv::worker::FunctionCall;
using qv::worker::FunctionResult;

namespace {

constexpr const char* kGone = "That log-in no longer exists.";
constexpr const char* kGiveId = "give the entry's \"id\"";
constexpr const char* kSiteGone = "That site no longer exists.";
// The refusal text in vault_generate_function spells out 8 and 128, so a change to either limit
// has to change that text too.
constexpr std::size_t kMinLength = 8;
constexpr std::size_t kMaxLength = 128;
// Used when the caller leaves "length" out or gives null.
constexpr std::size_t kDefaultLength = 20;

// Wraps the code and the message as the error side of a FunctionResult, so a function can return
// it directly.
FunctionResult refused(std::string_view code, std::string_view message) {
  return std::unexpected(worker_error(code, message));
}

// The functions that change one entry named by "id": true answers {"id"}, false "not_found".
template <class F>
FunctionResult change_entry(App& app, const Json& data, F&& change) {
  // The change is called with the connection, the data key and the id, so a lambda that needs no
  // key still has to accept one.
  return change_sealed_record(app, data, kGiveId, kGone, std::forward<F>(change));
}

}  // namespace

FunctionResult vault_list_function(App& app, const Json& data, const FunctionCall&) {
  return list_sealed_records(app, data, list_vault_entries);
}

FunctionResult vault_get_function(App& app, const Json& data, const FunctionCall&) {
  // The details carry has_password instead of the password; the text itself is handed out by
  // vault_reveal_function, which writes an audit row for it.
  return read_sealed_record(app, data, kGiveId, kGone, vault_entry_details);
}

FunctionResult vault_save_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  // A value here is the error, the opposite of require_database below, where a value means
  // success. Past this line `key` is filled, which is what makes the later **key valid.
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  // A missing "entry" is passed on as null, so entry_arguments gives the answer for that case as
  // well.
  auto entry = entry_arguments(member_or_null(data, "entry"));
  if (!entry) return std::unexpected(entry.error());
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto id = apply_change(app, [&](const Database& db) { return save_vault_entry(db, **key, *entry); });
  // Wiped before the outcome is looked at, so a save that failed or found no entry clears the
  // typed password too. Without a password in the arguments the stored one stays and there is
  // nothing to wipe.
  if (entry->password) wipe_text(*entry->password);
  if (!id) return std::unexpected(id.error());
  // None means that the given id names no live entry and nothing was written.
  if (!*id) return refused("not_found", kGone);
  return Json{{"id", **id}};
}

FunctionResult vault_delete_function(App& app, const Json& data, const FunctionCall&) {
  return change_entry(app, data, [](const Database& db, const DataKey&, std::int64_t id) {
    // This moves the entry to the trash. One that is already there changes no row, so the answer
    // is "not_found".
    return trash_or_restore_vault_entry(db, id, true);
  });
}

FunctionResult vault_restore_function(App& app, const Json& data, const FunctionCall&) {
  return change_entry(app, data, [](const Database& db, const DataKey&, std::int64_t id) {
    // The reverse of deletion: it changes only an entry in the trash, so a live one answers
    // "not_found".
    return trash_or_restore_vault_entry(db, id, false);
  });
}

FunctionResult vault_purge_function(App& app, const Json& data, const FunctionCall&) {
  return change_entry(app, data, [](const Database& db, const DataKey& key, std::int64_t id) {
    // Removes only what is already in the trash; a live entry gives false and so "not_found". The
    // key goes along because the entry's id is also taken out of the bank accounts' log-ins.
    return purge_vault_entry(db, key, id);
  });
}

FunctionResult vault_reveal_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  // Anything other than "copy", a missing purpose included, counts as showing. It changes only the
  // wording of the audit row, not the answer.
  const bool copy = member_text(data, "purpose") == "copy";
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // The view finds trashed entries too, so a password can be revealed while its entry is in the
  // trash.
  auto view = read_memory(app, [&](const Database& db) { return vault_entry_view(db, **key, *id); });
  if (!view) return std::unexpected(view.error());
  if (!*view) return refused("not_found", kGone);
  // The answer takes its own copy first, because the next line wipes the text inside the view.
  Json answer{{"password", std::string(member_text(**view, "password"))}};
  // Indexing adds a null when the key is missing, and get_ref throws for a value that isn't a
  // string, hence the type check before the wipe.
  if (auto& password = (**view)["password"]; password.is_string()) wipe_text(password.get_ref<std::string&>());
  // Written after the read; whether it is stored never changes the answer.
  write_audit(app, copy ? "password copied" : "password shown", "entry " + std::to_string(*id));
  return answer;
}

FunctionResult vault_link_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto id = whole_number_member(data, "id");
  if (!id) return refused("bad_argument", kGiveId);
  // Missing and null differ: null clears the entry's organization, while a missing member is
  // refused so that a forgotten argument can't clear it. The check also has to come before the
  // indexing below, which needs the key to exist in a const object.
  if (!data.contains("organization")) return refused("bad_argument", "give the \"organization\"");
  std::optional<std::int64_t> organization;
  if (!data["organization"].is_null()) {
    organization = whole_number(data["organization"]);
    if (!organization) return refused("bad_argument", "\"organization\" is an organization's id, or null");
  }
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto done =
      apply_change(app, [&](const Database& db) { return set_entry_organization(db, **key, *id, organization); });
  if (!done) return std::unexpected(done.error());
  // set_entry_organization gives one false for a missing entry and for a missing organization, so
  // the message names both.
  if (!*done) return refused("not_found", "That log-in or organization no longer exists.");
  return Json{{"id", *id}};
}

FunctionResult vault_linked_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  const auto organization = whole_number_member(data, "organization");
  const auto site = whole_number_member(data, "site");
  if (!organization && !site) return refused("bad_argument", "give the \"organization\" or the \"site\"");
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  auto rows = read_memory(app, [&](const Database& db) {
    // When both ids are given the organization decides and the site is ignored.
    return organization ? vault_entries_of_organization(db, **key, *organization)
                        : vault_entries_of_site(db, **key, *site);
  });
  if (!rows) return std::unexpected(rows.error());
  return Json{{"rows", std::move(*rows)}};
}

FunctionResult vault_generate_function(App& app, const Json& data, const FunctionCall&) {
  // A session is enough here: no key is used, no stored record is read and nothing is written.
  if (auto s = require_session(app, data); !s) return std::unexpected(s.error());
  std::size_t length = kDefaultLength;
  if (const Json& given = member_or_null(data, "length"); !given.is_null()) {
    auto n = whole_number(given);
    // Compared as signed numbers before the cast below, since -1 turned into a size_t would become
    // an enormous length.
    if (!n || *n < static_cast<std::int64_t>(kMinLength) || *n > static_cast<std::int64_t>(kMaxLength))
      return refused("bad_argument", "Choose a length from 8 to 128 characters.");
    length = static_cast<std::size_t>(*n);
  }
  // A class counts as chosen unless its key is exactly false, so a call that names no classes uses
  // them all, and the list is empty only when each one is switched off.
  const std::vector<CharacterClass> classes = chosen_character_classes(data);
  if (classes.empty()) return refused("bad_argument", "Tick at least one kind of character to use.");
  // Look-alike characters stay out unless the caller asks for them.
  const bool alike = boolean_member(data, "alike", false);
  return Json{{"password", generate_password(length, classes, alike)}};
}

FunctionResult vault_hide_function(App& app, const Json& data, const FunctionCall&) {
  std::optional<HeldKey> key;
  if (auto e = open_secure_call(app, data, key)) return std::unexpected(*e);
  auto site = whole_number_member(data, "site");
  if (!site) return refused("bad_argument", "give the \"site\"");
  if (auto d = require_database(app); !d) return std::unexpected(d.error());
  // One transaction: the entries, their audit rows and the site's removal go together or not at all.
  auto ids = apply_change(app, [&](const Database& db) -> DbResult<std::optional<std::vector<std::int64_t>>> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto folded = hide_site_in_entry(db, **key, *site);
    // Returning here leaves the transaction without a commit, so entries already rewritten in the
    // loop of hide_site_in_entry don't stay changed while the site remains.
    if (!folded) return std::unexpected(std::move(folded.error()));
    // None comes back before hide_site_in_entry has written anything, so there is nothing to
    // commit in that case.
    if (*folded) JIX_TRY(tx->commit());
    return folded;
  });
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return refused("not_found", kSiteGone);
  return Json{{"ids", std::move(**ids)}};
}

FunctionResult vault_unhide_function(App& app, const Json& data, const FunctionCall&) {
  // An entry in the trash is not shown as a site.
  auto details = read_sealed_record(app, data, kGiveId, kGone,
                                    [](const Database& db, const auto& key, std::int64_t id) {
                                      auto found = vault_entry_details(db, key, id);
                                      // Emptying the result makes a trashed entry look like a
                                      // missing one to read_sealed_record, which then answers
                                      // "not_found".
                                      if (found && *found && !(**found)["deleted_at"].is_null()) found->reset();
                                      return found;
                                    });
  if (!details) return details;
  const std::int64_t id = (*details)["id"].get<std::int64_t>();
  const Json& sites = (*details)["sites"];
  // An entry that a live site already shows gets no second one: the first linked site is returned
  // and nothing is written, so repeating the call gives a site that exists already.
  if (sites.is_array() && !sites.empty()) {
    if (auto shown = whole_number_member(sites.front(), "id")) return Json{{"site", *shown}};
  }
  // An address that isn't a web address is left out rather than refusing the whole site.
  auto input = shortcut_arguments(entry_site_arguments(*details, id, member_or_null(*details, "url")));
  // The second try has a null address. If the first was refused for another reason, such as the
  // name, this one fails as well and its error is the answer.
  if (!input) input = shortcut_arguments(entry_site_arguments(*details, id, Json()));
  if (!input) return std::unexpected(input.error());
  auto written = apply_change(app, [&](const Database& db) -> DbResult<std::int64_t> {
    auto site = write_shortcut(db, *input);
    if (!site) return std::unexpected(std::move(site.error()));
    // These arguments describe a new site, so an empty result can't mean a missing row to update;
    // it is reported as a storage error instead of "not_found".
    if (!*site) return std::unexpected(DbError::text("the new site wasn't written"));
    return **site;
  });
  if (!written) return std::unexpected(written.error());
  // Written only once the site is stored, so a failed change leaves no audit row.
  write_audit(app, "entry shown as a site", "entry " + std::to_string(id));
  return Json{{"site", *written}};
}

}  // namespace jix
