// The bodies that change vault entries: save, trash and restore, purge and the organization,
// each in one transaction that also holds its audit row.
#include "jix-worker/src/app/shared_ops.hpp"
#include "jix-worker/src/cards/bank_accounts.hpp"
#include "jix-worker/src/categories/categories.hpp"
#include "jix-worker/src/shortcuts/site_logins.hpp"
#include "jix-worker/src/store/id_mark.hpp"
#include "jix-worker/src/store/readers.hpp"
#include "jix-worker/src/store/transaction.hpp"
#include "jix-worker/src/store/try.hpp"
#include "jix-worker/src/vault/vault.hpp"

namespace jix {

using qv::Json;

// UTC to the second, as a piece of SQL text that joins the literals around it. SQLite keeps 'now'
// the same within one statement run, so the created and updated of a new row are equal.
#define JIX_NOW "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')"

// The SQL must use ?1 for the payload, ?2 for the nonce and ?3 for the id. The statement comes
// back without having been run, so a caller can bind further values from ?4 on and then has to run
// it.
DbResult<Statement> prepare_sealed_entry_write(const Database& db, const DataKey& key, std::int64_t id,
                                               const Json& record, std::string_view sql) {
  const Sealed sealed = seal_record(key, RecordKind::vault_entry, id, record);
  auto st = Statement::prepare(db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  JIX_TRY(st->bind_blob(1, as_text(sealed.sealed)));
  JIX_TRY(st->bind_blob(2, as_text(sealed.nonce)));
  JIX_TRY(st->bind_int(3, id));
  return st;
}

// These members come from the row or are worked out by vault_entry_view and don't belong in the
// sealed record. A member newly added to the view must be listed here too, or
// set_entry_organization would seal it into the record. category_id stays, as it is part of the
// record.
void strip_entry_view(Json& view) {
  for (const char* k : {"id", "created", "updated", "deleted_at", "category", "kind_text"}) view.erase(k);
}

// It opens no transaction: callers run it inside theirs, so that the change and its audit row are
// committed together. The detail holds the id alone, such as "entry 12", and nothing from the
// sealed record.
DbResult<void> audit_vault_entry(const Database& db, std::string_view action, std::int64_t id) {
  auto done = execute_with(db, "INSERT INTO audit (at, action, detail) VALUES (" JIX_NOW ", ?1, ?2)",
                           {action, "entry " + std::to_string(id)});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// With an id it changes that entry, without one it adds a new entry. The result is empty, and
// nothing is committed, when the entry to change is missing or in the trash.
DbResult<std::optional<std::int64_t>> save_vault_entry(const Database& db, const DataKey& key,
                                                       const EntryArguments& entry) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t id = 0;
  std::string stored_password;
  std::optional<std::int64_t> organization;
  if (entry.id) {
    id = *entry.id;
    auto view = vault_entry_view(db, key, id);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view || !(**view)["deleted_at"].is_null()) return std::optional<std::int64_t>();
    // Just these two values are carried over from the old record, for when the arguments leave
    // them out. The rest is built anew from the arguments, so a member that should survive a save
    // must be named in the record below.
    stored_password = std::string(member_text(**view, "password"));
    organization = whole_number_member(**view, "organization_id");
  } else {
    // The id comes from the mark, so an id once purged is never handed out again.
    auto next = next_id(db, IdTable::vault_entry);
    if (!next) return std::unexpected(std::move(next.error()));
    id = *next;
    // The row is first made with an empty payload and nonce so that the one UPDATE below serves
    // new and changed entries alike. The empty nonce is also how that UPDATE recognizes a new row.
    JIX_TRY(execute_with(db,
                         "INSERT INTO vault_entry (id, payload, nonce, created, updated) VALUES (?1, x'', x'', " JIX_NOW
                         ", " JIX_NOW ")",
                         {id}));
  }
  using State = OrganizationArgument::State;
  // With State::absent the organization read above stays. A given id goes through
  // entry_organization_id, so one that belongs to no organization is saved as null and is not an
  // error.
  if (entry.organization.state != State::absent) {
    Json holder{{"organization_id", entry.organization.state == State::id ? Json(entry.organization.id) : Json()}};
    auto found = entry_organization_id(db, holder);
    if (!found) return std::unexpected(std::move(found.error()));
    organization = *found;
  }
  auto categories = load_category_map(db);
  if (!categories) return std::unexpected(std::move(categories.error()));
  Json category_id = map_category(*categories, entry.category_id ? Json(*entry.category_id) : Json()).first;

  // The expiry date and reminder are kept twice: in this sealed record and in plain columns, which
  // vault_expiry_reminders searches without a key. Both must be written together or the list and
  // the entry would disagree.
  Json record{{"title", entry.title},
              {"kind", entry.kind},
              {"url", entry.url},
              {"username", entry.username},
              {"password", entry.password ? *entry.password : stored_password},
              {"expires", entry.expires},
              {"expiry_remind", entry.expiry_remind ? Json(*entry.expiry_remind) : Json()},
              {"notes", entry.notes},
              {"tags", entry.tags},
              {"category_id", std::move(category_id)},
              {"organization_id", organization ? Json(*organization) : Json()}};
  // The expressions in SET see the row's old values, so the CASE compares the old date and
  // reminder with the new ones. IS also treats two nulls as equal. When both are unchanged the
  // mark stays; a change from 7 to 14 days, for example, makes it NULL, because the CASE has no
  // ELSE, and the reminder can show again.
  auto st = prepare_sealed_entry_write(
      db, key, id, record,
      "UPDATE vault_entry SET expiry_reminded = CASE WHEN expires IS ?4 AND expiry_remind IS ?5 THEN expiry_reminded END,"
      " payload = ?1, nonce = ?2, expires = ?4, expiry_remind = ?5,"
      // A row just made (its nonce still empty) was updated when it was created, also when the
      // clock has passed into the next second since its insert.
      " updated = CASE WHEN nonce = x'' THEN created ELSE " JIX_NOW " END WHERE id = ?3");
  // This stands before the check of st so that the text is also wiped when preparing the statement
  // failed.
  wipe_text(stored_password);
  if (!st) return std::unexpected(std::move(st.error()));
  // No date is stored as NULL, not as an empty text, because the reminder scan selects on expires
  // IS NOT NULL.
  if (entry.expires.empty()) {
    JIX_TRY(st->bind_null(4));
  } else {
    JIX_TRY(st->bind_text(4, entry.expires));
  }
  JIX_TRY(st->bind_optional_int(5, entry.expiry_remind));
  JIX_TRY(st->run());
  // Without a site in the arguments, the entry's present links are left as they are.
  if (entry.site) JIX_TRY(link_site_login(db, *entry.site, id, true));
  JIX_TRY(audit_vault_entry(db, entry.id ? "entry changed" : "entry added", id));
  JIX_TRY(tx->commit());
  return std::optional<std::int64_t>(id);
}

// The condition on deleted_at lets the UPDATE match just a row whose state really changes.
// Trashing an entry twice therefore returns false the second time and adds no second audit row.
// The sealed record is not touched, so no key is needed.
DbResult<bool> trash_or_restore_vault_entry(const Database& db, std::int64_t id, bool to_trash) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto changed = execute_with(db,
                              to_trash ? "UPDATE vault_entry SET deleted_at = " JIX_NOW
                                         " WHERE id = ?1 AND deleted_at IS NULL"
                                       : "UPDATE vault_entry SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT NULL",
                              {id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return false;
  JIX_TRY(audit_vault_entry(db, to_trash ? "entry trashed" : "entry restored", id));
  JIX_TRY(tx->commit());
  return true;
}

// An entry must be in the trash before it can be purged; for a live or missing one the DELETE
// removes 0 rows and the result is false. The DELETE goes first because its count decides whether
// the references are cleared at all.
DbResult<bool> purge_vault_entry(const Database& db, const DataKey& key, std::int64_t id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto removed = execute_with(db, "DELETE FROM vault_entry WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed != 1) return false;
  // Site links and bank accounts refer to the entry by its id, so both are cleared in the same
  // transaction. The accounts need the key for this.
  JIX_TRY(execute_with(db, "DELETE FROM site_login WHERE entry_id = ?1", {id}));
  JIX_TRY(remove_login_from_accounts(db, key, id));
  // A database from before the mark learns it here, so the purged id stays used.
  JIX_TRY(raise_id_mark(db, IdTable::vault_entry, id));
  JIX_TRY(audit_vault_entry(db, "entry deleted", id));
  JIX_TRY(tx->commit());
  return true;
}

// Passing no organization clears the present one. The result is false when the organization is not
// a live contact of that kind, or when the entry is missing or in the trash. This is stricter than
// save_vault_entry, which also accepts an organization in the trash.
DbResult<bool> set_entry_organization(const Database& db, const DataKey& key, std::int64_t id,
                                      std::optional<std::int64_t> organization) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (organization) {
    auto live = read_integers(db, "SELECT 1 FROM contact WHERE id = ?1 AND kind = 'organization' AND deleted_at IS NULL",
                              {*organization});
    if (!live) return std::unexpected(std::move(live.error()));
    if (live->empty()) return false;
  }
  auto view = vault_entry_view(db, key, id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view || !(**view)["deleted_at"].is_null()) return false;
  // The payload is sealed as a whole, so changing one member means sealing the full record again,
  // password included. It is built from the view, so the values that vault_entry_view put right,
  // such as an unknown kind, are written back too. The expiry columns and the reminder mark are
  // not in this UPDATE and stay.
  Json record = std::move(**view);
  strip_entry_view(record);
  record["organization_id"] = organization ? Json(*organization) : Json();
  auto st = prepare_sealed_entry_write(db, key, id, record,
                                 "UPDATE vault_entry SET payload = ?1, nonce = ?2, updated = " JIX_NOW " WHERE id = ?3");
  if (!st) return std::unexpected(std::move(st.error()));
  JIX_TRY(st->run());
  JIX_TRY(audit_vault_entry(db, "entry's organization changed", id));
  JIX_TRY(tx->commit());
  return true;
}

}  // namespace jix

// The file's own macros end with it, also where a unity build goes on with another file.
#undef JIX_NOW
